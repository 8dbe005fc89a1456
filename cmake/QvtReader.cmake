# qvt_add_reader(NAME [PLAIN]): the reader library NAME, from the one source
# list of build_settings.txt, with libdeflate when the build found it.  Hosts
# see only lib/reader/include/; the layers' headers stay PRIVATE.
#
# PLAIN builds it without the sanitizers, for what a host that is not built
# with them loads (the MEX modules, the Python module) in a sanitizer build.
function(qvt_add_reader name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PLAIN" "" "")
  add_library(${name} STATIC ${QVT_READER_SOURCES})
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/lib/reader/include>
    PRIVATE ${PROJECT_SOURCE_DIR}/lib/reader/src)
  target_link_libraries(${name} PRIVATE ZLIB::ZLIB PUBLIC Threads::Threads)
  if(QVT_USES_LIBDEFLATE)
    target_link_libraries(${name} PRIVATE Libdeflate::Libdeflate)
    target_compile_definitions(${name} PRIVATE QVT_HAVE_LIBDEFLATE)
  endif()
  if(arg_PLAIN)
    qvt_unsanitized(${name})
  endif()
endfunction()

# Builds TARGET without the sanitizers, in a sanitizer build.
function(qvt_unsanitized target)
  if(QVT_ANY_SANITIZER)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    target_link_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()
