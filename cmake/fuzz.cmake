# The compile options of a fuzz build (OSTRELL_FUZZ=ON): every library is instrumented for
# libFuzzer's coverage and built with AddressSanitizer and UndefinedBehaviorSanitizer; an
# undefined-behaviour report aborts like a crash, so the fuzzer keeps the input that caused it.
# Only the fuzz targets link libFuzzer itself (-fsanitize=fuzzer, fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "OSTRELL_FUZZ needs clang (libFuzzer): -DCMAKE_CXX_COMPILER=clang++-N")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
  -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# libstdc++ declares std::expected only when the compiler claims concepts at the level of
# C++20's final text (__cpp_concepts 202002L); clang 16 claims less, so with libstdc++ 12 and 13
# <expected> declares nothing. Then, and only then, claim that level: clang 16 implements
# what <expected> uses of it. A compiler that needs no help is left alone.
include(CheckCXXSourceCompiles)
set(ostrell_expected_probe "#include <expected>
int main() { std::expected<int, int> e = 1; return *e - 1; }")
check_cxx_source_compiles("${ostrell_expected_probe}" OSTRELL_HAS_EXPECTED)
if(NOT OSTRELL_HAS_EXPECTED)
  set(ostrell_concepts_level -Wno-builtin-macro-redefined -U__cpp_concepts
    -D__cpp_concepts=202002L)
  # As one string of flags, so that -U comes before -D as on the compile lines.
  list(JOIN ostrell_concepts_level " " CMAKE_REQUIRED_FLAGS)
  check_cxx_source_compiles("${ostrell_expected_probe}" OSTRELL_HAS_EXPECTED_AT_CONCEPTS_LEVEL)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT OSTRELL_HAS_EXPECTED_AT_CONCEPTS_LEVEL)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot compile std::expected of <expected>")
  endif()
  add_compile_options(${ostrell_concepts_level})
endif()
