# MATLAB's side of the gateway, compiled by every build: each MEX entry and
# the gateway sources against matlab_api/mex.h (the MATLAB C API as
# MathWorks documents it) in place of a host's mex.h, without HAVE_OCTAVE, so
# that the code Octave's build never compiles (the name through
# mxArrayToUTF8String, MATLAB's 16-bit mxChar, no Octave-only calls) is
# compiled with the same warnings as errors.  Nothing is run.  In a cross
# build for Windows each module is linked too, against the stub of the
# host's functions (windows/host_functions.def), so that a MATLAB-only call
# missing there, or anything POSIX, fails the link.
set(matlab_api_dir ${CMAKE_CURRENT_SOURCE_DIR}/matlab_api)
if(WIN32 AND CMAKE_CROSSCOMPILING AND TARGET mex_host_stub)
  foreach(name IN LISTS QVT_MODULES)
    add_library(${name}_matlab_api SHARED ${QVT_MODULE_${name}_SOURCE} ${QVT_GATEWAY_SOURCES})
    target_include_directories(${name}_matlab_api PRIVATE ${matlab_api_dir} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name}_matlab_api PRIVATE ${module_reader} ZLIB::ZLIB ${stub_library})
    add_dependencies(${name}_matlab_api mex_host_stub)
    target_link_options(${name}_matlab_api PRIVATE -Wl,--no-undefined)
    set_target_properties(${name}_matlab_api PROPERTIES
      OUTPUT_NAME ${name} PREFIX "" SUFFIX ".mexw64"
      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/matlab-api-check/${QVT_MODULE_${name}_FOLDER})
  endforeach()
  message(STATUS "readqvk: the gateway's MATLAB side compiled against matlab_api/mex.h and linked against a stub")
else()
  set(matlab_api_sources ${QVT_GATEWAY_SOURCES})
  foreach(name IN LISTS QVT_MODULES)
    list(APPEND matlab_api_sources ${QVT_MODULE_${name}_SOURCE})
  endforeach()
  add_library(readqvk_matlab_api OBJECT ${matlab_api_sources})
  target_include_directories(readqvk_matlab_api PRIVATE ${matlab_api_dir} ${CMAKE_CURRENT_SOURCE_DIR})
  # The reader's public headers.
  target_link_libraries(readqvk_matlab_api PRIVATE ${module_reader})
  message(STATUS "readqvk: the gateway's MATLAB side compiled against matlab_api/mex.h (not linked, not run)")
endif()
