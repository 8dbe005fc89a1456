# cmake --install: the reader library (libqvt_reader.a), the public headers under include/qvt/, and the CMake
# package "qvt" under lib/cmake/qvt/ (qvtConfig.cmake, qvtConfigVersion.cmake,
# qvtTargets*.cmake) exporting qvt::reader, with zlib found
# for the consumer (and libdeflate, through FindLibdeflate.cmake installed
# beside it, when the reader was built with it).  The licence, the news and the README go to
# share/doc/readqvk/.  The Octave module and its M-files are installed by
# hosts/mex/CMakeLists.txt, under QVT_INSTALL_OCTAVEDIR.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QVT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvt CACHE STRING
    "Where cmake --install puts the CMake package qvt, under the prefix")

# The reader names its public include folder by its place in the source
# tree; an installed consumer finds the same headers under include/.
get_target_property(reader_includes qvt_reader INTERFACE_INCLUDE_DIRECTORIES)
list(TRANSFORM reader_includes REPLACE "^(.+)$" "$<BUILD_INTERFACE:\\1>")
set_target_properties(qvt_reader PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${reader_includes}"
  EXPORT_NAME reader)

install(TARGETS qvt_reader EXPORT qvtTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/reader/include/qvt
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT qvtTargets NAMESPACE qvt:: DESTINATION ${QVT_INSTALL_CMAKEDIR})

if(QVT_USES_LIBDEFLATE)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/FindLibdeflate.cmake DESTINATION ${QVT_INSTALL_CMAKEDIR})
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qvtConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qvtConfig.cmake
  INSTALL_DESTINATION ${QVT_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qvtConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qvtConfig.cmake ${PROJECT_BINARY_DIR}/qvtConfigVersion.cmake
  DESTINATION ${QVT_INSTALL_CMAKEDIR})

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NEWS.md ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
