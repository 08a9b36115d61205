set(TOVRA_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address,undefined' or 'thread'")
if(TOVRA_SANITIZE)
  add_compile_options(-fsanitize=${TOVRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TOVRA_SANITIZE})
  # The vptr check finds out whether a vtable is mapped by writing it into
  # a pipe: with every descriptor in use (what the tests of running out of
  # descriptors do) each first virtual call is then reported as a fault.
  if(TOVRA_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=vptr)
  endif()
  # Clang's check of calls through function pointers puts data before each
  # function, which its back end cannot place for a coroutine's split parts
  # ("Cannot represent a difference across sections").
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND TOVRA_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
