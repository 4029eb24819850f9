# The example program with a sensor of each family: a point sensor, a Zenth
# sensor whose calibration file lies in the searched documents folder (frames,
# no points), and the same Zenth sensor without one (no frames: exit 1).
#
#   cmake -DEXAMPLE=... -DMAKE_CAPTURE=... -DCALIBRATION=... -DWORK_DIR=... -P check_families.cmake

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# A private HOME whose documents folder the XDG user-directory file names.
function(make_home home with_calibration)
  file(MAKE_DIRECTORY "${home}/.config" "${home}/Documents/Orvane")
  file(WRITE "${home}/.config/user-dirs.dirs" "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n")
  if(with_calibration)
    # 33017: the serial number of make_capture's Zenth sensor.
    configure_file("${CALIBRATION}" "${home}/Documents/Orvane/calibration_33017.json" COPYONLY)
  endif()
endfunction()

function(capture file)
  execute_process(COMMAND "${MAKE_CAPTURE}" "${file}" ${ARGN} RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "make_capture ${file} ${ARGN}: ${status}")
  endif()
endfunction()

# Runs the example in `home`; checks its exit status and that its output has
# `expected` (a regular expression).
function(run_example name home file expected_status expected)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "HOME=${home}" --unset=XDG_CONFIG_HOME --unset=XDG_CACHE_HOME
            --unset=XDG_DOCUMENTS_DIR "${EXAMPLE}" "${file}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 150)
  if(NOT "${status}" STREQUAL "${expected_status}" OR NOT "${out}${err}" MATCHES "${expected}")
    message(FATAL_ERROR "${name}: exit ${status}, expected ${expected_status} and /${expected}/\n${out}\n${err}")
  endif()
  message(STATUS "${name}: exit ${status}")
endfunction()

capture("${WORK_DIR}/points.pcap" 3)
# Long enough that frames still come once a loaded machine has taken seconds
# to build the calibration and the image organizer.
capture("${WORK_DIR}/zenth.pcap" 8 zenth)
make_home("${WORK_DIR}/home" TRUE)
make_home("${WORK_DIR}/bare" FALSE)

run_example("point sensor" "${WORK_DIR}/home" "${WORK_DIR}/points.pcap" 0
            "total: [1-9][0-9]* points in [1-9][0-9]* batches, [1-9][0-9]* frames")
run_example("Zenth sensor with its calibration" "${WORK_DIR}/home" "${WORK_DIR}/zenth.pcap" 0
            "model 33 \\(Zenth: frames only\\).*total: 0 points in 0 batches, [1-9][0-9]* frames")
run_example("Zenth sensor without its calibration" "${WORK_DIR}/bare" "${WORK_DIR}/zenth.pcap" 1
            "total: 0 points in 0 batches, 0 frames.*no frames arrived \\(a Zenth sensor makes frames only with its calibration file\\)")
file(REMOVE_RECURSE "${WORK_DIR}")
