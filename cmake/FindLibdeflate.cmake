# Finds libdeflate (Debian: libdeflate-dev), which ships neither a CMake
# package nor, before 1.15, a config file: its header and library, with
# pkg-config's paths as hints when pkg-config is there.
#   Libdeflate_FOUND, Libdeflate_VERSION, and the imported target
#   Libdeflate::Libdeflate
# Installed beside qvtConfig.cmake, so that a consumer of a reader built
# with libdeflate finds it the same way.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_Libdeflate QUIET libdeflate)
endif()
find_path(Libdeflate_INCLUDE_DIR libdeflate.h HINTS ${PC_Libdeflate_INCLUDE_DIRS})
find_library(Libdeflate_LIBRARY NAMES deflate libdeflate HINTS ${PC_Libdeflate_LIBRARY_DIRS})
if(Libdeflate_INCLUDE_DIR AND EXISTS ${Libdeflate_INCLUDE_DIR}/libdeflate.h)
  file(STRINGS ${Libdeflate_INCLUDE_DIR}/libdeflate.h version_line
       REGEX "^#define[ \t]+LIBDEFLATE_VERSION_STRING[ \t]+\"[^\"]+\"")
  string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" Libdeflate_VERSION "${version_line}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Libdeflate
  REQUIRED_VARS Libdeflate_LIBRARY Libdeflate_INCLUDE_DIR
  VERSION_VAR Libdeflate_VERSION)
mark_as_advanced(Libdeflate_INCLUDE_DIR Libdeflate_LIBRARY)

if(Libdeflate_FOUND AND NOT TARGET Libdeflate::Libdeflate)
  add_library(Libdeflate::Libdeflate UNKNOWN IMPORTED)
  set_target_properties(Libdeflate::Libdeflate PROPERTIES
    IMPORTED_LOCATION ${Libdeflate_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${Libdeflate_INCLUDE_DIR})
endif()
