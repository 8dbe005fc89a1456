# The MEX gateway in a cross build for Windows.  No MATLAB or Octave for
# Windows is at hand to link against or to load a module into, so what can be
# proven is proven: every gateway source compiles with MinGW-w64 against
# Octave's mex.h and matrix.h (the same C API as MATLAB's), and each module is
# linked as a DLL against a stub import library made from host_functions.def,
# so that a host function missing from it, or any call Windows does not have
# (nothing POSIX), fails the build.  The modules are not run.
if(NOT (QVT_MKOCTFILE AND octave_include_result EQUAL 0 AND EXISTS ${octave_include_dir}/mex.h))
  message(STATUS "readqvk: no Octave headers (install octave-dev); the gateway is not compiled for Windows")
  return()
endif()
find_program(QVT_DLLTOOL NAMES ${CMAKE_CXX_COMPILER_TARGET}-dlltool x86_64-w64-mingw32-dlltool)
if(NOT QVT_DLLTOOL)
  message(STATUS "readqvk: no dlltool; the gateway is compiled for Windows but not linked")
endif()

# Octave's include folder holds headers for the build machine too: only
# mex.h and the headers it includes are asked for.
set(stub_dir ${CMAKE_CURRENT_BINARY_DIR}/windows)
set(stub_library ${stub_dir}/libmx_stub.a)
if(QVT_DLLTOOL)
  add_custom_command(OUTPUT ${stub_library}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stub_dir}
    COMMAND ${QVT_DLLTOOL} -d ${CMAKE_CURRENT_SOURCE_DIR}/windows/host_functions.def -l ${stub_library}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/host_functions.def
    COMMENT "The stub import library of the host's MEX functions")
  add_custom_target(mex_host_stub ALL DEPENDS ${stub_library})
endif()

message(STATUS "readqvk: the gateway compiled for Windows against ${octave_include_dir}, linked against a stub")
foreach(name IN LISTS QVT_MODULES)
  add_library(${name}_windows SHARED ${QVT_MODULE_${name}_SOURCE} ${QVT_GATEWAY_SOURCES})
  target_include_directories(${name}_windows SYSTEM PRIVATE ${octave_include_dir})
  target_include_directories(${name}_windows PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_windows PRIVATE ${module_reader} ZLIB::ZLIB)
  if(QVT_DLLTOOL)
    add_dependencies(${name}_windows mex_host_stub)
    target_link_libraries(${name}_windows PRIVATE ${stub_library})
    # Every symbol resolved at link time, as MATLAB's loader needs.
    target_link_options(${name}_windows PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${name}_windows PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ".mexw64"
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/matlab-windows/${QVT_MODULE_${name}_FOLDER})
endforeach()
