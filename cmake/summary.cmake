# What a configuration builds, what it leaves out and why, printed once at
# the end of configuring by dorvelune_summary().
#
# A part left out because a dependency is missing is recorded with
# dorvelune_missing: with DORVELUNE_REQUIRE_ALL (the builds of make test, make
# package and CI) that stops the configuration instead, so that those builds
# never pass by building less. A part left out by choice (an option, a cross
# build) is recorded with dorvelune_left_out.

function(dorvelune_left_out part reason)
  set_property(GLOBAL APPEND PROPERTY DORVELUNE_LEFT_OUT "${part}")
  string(MAKE_C_IDENTIFIER "${part}" key)
  set_property(GLOBAL PROPERTY DORVELUNE_LEFT_OUT_${key} "${reason}")
endfunction()

function(dorvelune_missing part reason)
  if(DORVELUNE_REQUIRE_ALL)
    message(FATAL_ERROR "${part} is not built: ${reason}. DORVELUNE_REQUIRE_ALL is ON: install what it needs, "
                        "or configure with -DDORVELUNE_REQUIRE_ALL=OFF to build without it.")
  endif()
  dorvelune_left_out("${part}" "${reason}")
endfunction()

# The test areas that tests/CMakeLists.txt adds, for the summary.
function(dorvelune_test_area area)
  set_property(GLOBAL APPEND PROPERTY DORVELUNE_TEST_AREAS ${area})
endfunction()

function(dorvelune_summary_row state part text)
  string(LENGTH "${part}" length)
  math(EXPR padding "28 - ${length}")
  if(padding LESS 1)
    set(padding 1)
  endif()
  string(REPEAT " " ${padding} spaces)
  message(STATUS "  ${state}  ${part}${spaces}${text}")
endfunction()

# `part` is built when `built` is true, with `text`; otherwise its recorded
# reason is shown, or `otherwise` when none was recorded.
function(dorvelune_summary_part part built text otherwise)
  if(built)
    dorvelune_summary_row("built  " "${part}" "${text}")
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${part}" key)
  get_property(reason GLOBAL PROPERTY DORVELUNE_LEFT_OUT_${key})
  if(NOT reason)
    set(reason "${otherwise}")
  endif()
  dorvelune_summary_row("skipped" "${part}" "${reason}")
endfunction()

function(dorvelune_summary)
  if(DORVELUNE_WERROR)
    set(warnings "warnings are errors")
  else()
    set(warnings "warnings are not errors (DORVELUNE_WERROR is OFF)")
  endif()
  message(STATUS "")
  message(STATUS "dorvelune ${PROJECT_VERSION}: ${CMAKE_BUILD_TYPE} build with ${CMAKE_CXX_COMPILER_ID} "
                 "${CMAKE_CXX_COMPILER_VERSION}, ${warnings}")

  dorvelune_summary_part(dorvelune TRUE "the console program" "")
  set(built FALSE)
  if(TARGET dorvelune-geo)
    set(built TRUE)
  endif()
  dorvelune_summary_part(dorvelune-geo ${built} "GDAL ${GDAL_VERSION}, CLI11 ${CLI11_VERSION}" "")
  set(built FALSE)
  if(TARGET dorvelune-geo-mpi)
    set(built TRUE)
  endif()
  dorvelune_summary_part(dorvelune-geo-mpi ${built} "run with ${MPIEXEC_EXECUTABLE}" "it needs dorvelune-geo")
  set(built FALSE)
  if(TARGET dorvelune_python)
    set(built TRUE)
  endif()
  dorvelune_summary_part("Python module" ${built} "for ${Python3_EXECUTABLE}, in python/dorvelune" "")
  set(built FALSE)
  if(TARGET qgis_plugin)
    set(built TRUE)
  endif()
  dorvelune_summary_part("QGIS plugin" ${built} "qgis/dorvelune.zip" "")

  get_property(areas GLOBAL PROPERTY DORVELUNE_TEST_AREAS)
  list(JOIN areas " " areas)
  dorvelune_summary_part(tests "${DORVELUNE_TESTS}" "${areas}" "DORVELUNE_TESTS is OFF")
  # The parts of the tests left out, and anything else recorded.
  set(shown dorvelune dorvelune-geo dorvelune-geo-mpi "Python module" "QGIS plugin")
  get_property(left_out GLOBAL PROPERTY DORVELUNE_LEFT_OUT)
  foreach(part IN LISTS left_out)
    if(NOT part IN_LIST shown)
      dorvelune_summary_part("${part}" FALSE "" "")
    endif()
  endforeach()

  set(built FALSE)
  if(TARGET descriptive_fuzz)
    set(built TRUE)
  endif()
  if(DORVELUNE_FUZZ)
    set(otherwise "not on Windows")
  else()
    set(otherwise "DORVELUNE_FUZZ is OFF (fuzz/run.sh builds them with clang)")
  endif()
  dorvelune_summary_part("fuzz targets" ${built} "descriptive_fuzz dialogue_fuzz" "${otherwise}")
  set(built FALSE)
  if(TARGET engine_bench)
    set(built TRUE)
  endif()
  dorvelune_summary_part(benchmarks ${built} "engine_bench phase_times" "DORVELUNE_BENCH is OFF (make bench)")
  dorvelune_summary_part(sanitizers "${DORVELUNE_SANITIZE}" "AddressSanitizer and UndefinedBehaviorSanitizer"
                         "DORVELUNE_SANITIZE is OFF")
  if(NOT WIN32)
    list(JOIN DORVELUNE_DEBIAN_PACKAGES ", " packages)
    dorvelune_summary_row("built  " "Debian packages" "${packages} (make package)")
  endif()
  message(STATUS "")
endfunction()
