function(tovra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 at -O3 reports impossible overlaps inside std::string (-Wrestrict)
    # and, with optimisation, a new/delete mismatch inside Asio's coroutine
    # frame allocator, which pairs them itself
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-mismatched-new-delete)
  endif()
  if(TOVRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
