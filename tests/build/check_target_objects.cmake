# Fails when an object built for the AVX2 or AVX-512 target defines a symbol the linker may
# merge with a copy from another build (weak, COMDAT or unique symbols: inline functions and
# template instances). The linker keeps one such copy for the whole program, so a wide one could
# end up running on a processor without those instructions. Both targets must be present.
# With OBJDUMP it also fails when such an object contains a fused multiply-add: every SIMD path
# must round each product, as the baseline (which has no FMA) does.
# Usage: cmake -DNM=<nm> [-DOBJDUMP=<objdump>] -DOBJECTS=<a;b;...> -P check_target_objects.cmake
set(n_checked 0)
set(n_avx2 0)
set(n_avx512 0)
foreach(object ${OBJECTS})
  if(object MATCHES "_avx2\\.cpp\\.o$")
    math(EXPR n_avx2 "${n_avx2} + 1")
  elseif(object MATCHES "_avx512\\.cpp\\.o$")
    math(EXPR n_avx512 "${n_avx512} + 1")
  else()
    continue()
  endif()
  execute_process(COMMAND ${NM} -C --defined-only ${object} OUTPUT_VARIABLE symbols
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  string(REGEX MATCHALL "[^\n]* [WwVvu] [^\n]*" shared "${symbols}")
  # DW.ref.* are data words pointing at the C++ personality routine (emitted by some
  # sanitizer builds): identical in every object, never code.
  list(FILTER shared EXCLUDE REGEX " DW\\.ref\\.")
  if(shared)
    string(REPLACE ";" "\n" shared "${shared}")
    message(FATAL_ERROR "${object} defines mergeable symbols:\n${shared}")
  endif()
  if(OBJDUMP)
    execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${object} OUTPUT_VARIABLE code
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "objdump failed on ${object}")
    endif()
    string(REGEX MATCHALL "[^\n]*[ \t]v?f(n?m(add|sub)|maddsub|msubadd)[0-9]*[ps][sdh][^\n]*" fused "${code}")
    if(fused)
      string(REPLACE ";" "\n" fused "${fused}")
      message(FATAL_ERROR "${object} contains fused multiply-adds:\n${fused}")
    endif()
  endif()
  math(EXPR n_checked "${n_checked} + 1")
endforeach()
if(NOT n_avx2 OR NOT n_avx512)
  message(FATAL_ERROR "expected AVX2 and AVX-512 objects among: ${OBJECTS}")
endif()
message(STATUS "${n_checked} AVX2 and AVX-512 objects define no mergeable symbols")
