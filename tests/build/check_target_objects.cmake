# Fails when an object built for the AVX2 target defines a symbol the linker may merge with a
# copy from the baseline build (weak, COMDAT or unique symbols: inline functions and template
# instances). The linker keeps one such copy for the whole program, so an AVX2 one could end up
# running on a processor without AVX2.
# Usage: cmake -DNM=<nm> -DOBJECTS=<a;b;...> -P check_target_objects.cmake
foreach(object ${OBJECTS})
  if(NOT object MATCHES "_avx2\\.cpp\\.o$")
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
  math(EXPR n_checked "${n_checked} + 1")
endforeach()
if(NOT n_checked)
  message(FATAL_ERROR "no AVX2 object among: ${OBJECTS}")
endif()
message(STATUS "${n_checked} AVX2 objects define no mergeable symbols")
