function(tovra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 at -O3 reports impossible overlaps inside std::string (-Wrestrict)
    # and, with optimisation, a new/delete mismatch inside Asio's coroutine
    # frame allocator, which pairs them itself
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-mismatched-new-delete)
    if(TOVRA_SANITIZE)
      # the sanitizers' instrumentation makes g++ 12 report uninitialised
      # variant members that are always set
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
    if(TOVRA_SANITIZE MATCHES "thread")
      # Asio's handler fences: the thread sanitizer cannot see a fence, but
      # every hand-off they guard also passes through the scheduler's mutex,
      # which it does see
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
  endif()
  if(TOVRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
