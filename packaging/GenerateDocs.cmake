# Writes the manual page and the shell completion scripts from the program's
# own hidden options, so they always match the option table.
# Run as: cmake -DVANTEL=<binary> -DOUT=<dir> [-DGZIP=<gzip>] -P GenerateDocs.cmake

foreach(var VANTEL OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "GenerateDocs.cmake needs -D${var}=...")
  endif()
endforeach()

# In a sanitizer build the leak check at exit is the tests' business, not the
# documentation's.
function(capture option outvar)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ASAN_OPTIONS=detect_leaks=0
                          "${VANTEL}" ${option}
                  OUTPUT_VARIABLE text
                  ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "${VANTEL} ${option} failed (${rc}): ${err}")
  endif()
  set(${outvar} "${text}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${OUT}")

capture(--help-man man)
file(WRITE "${OUT}/vantel.1" "${man}")
file(REMOVE "${OUT}/vantel.1.gz")
if(GZIP)
  # -n: no name or time stamp, so the page is the same on every build.
  execute_process(COMMAND "${GZIP}" -9nf "${OUT}/vantel.1" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of the manual page failed")
  endif()
endif()

capture(--completion-script-bash bash)
file(WRITE "${OUT}/vantel.bash" "${bash}")
capture(--completion-script-zsh zsh)
file(WRITE "${OUT}/_vantel" "${zsh}")
