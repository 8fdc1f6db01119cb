# The fuzzing build: g++ has no libFuzzer, so clang 16 compiles everything,
# against the same libstdc++ as the rest of the build, with the fuzzer's
# coverage hooks and AddressSanitizer and UndefinedBehaviorSanitizer in every
# library. fuzz/ links libFuzzer itself into each target.
#
# libstdc++ 12 declares std::expected only when __cpp_concepts is at least
# 202002L. Clang 16 implements what <expected> relies on (conditionally
# trivial special members) but still reports 201907L, so the value is raised.
# clang_kj_compat.hpp lets Cap'n Proto 0.9's headers compile under clang 16.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)

set(qor_fuzz_sanitizers "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS_INIT "${qor_fuzz_sanitizers}")
set(CMAKE_CXX_FLAGS_INIT
    "${qor_fuzz_sanitizers} -U__cpp_concepts -D__cpp_concepts=202002L -include ${CMAKE_CURRENT_LIST_DIR}/clang_kj_compat.hpp")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
endforeach()
