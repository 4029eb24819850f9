# Installs the build tree into a fresh prefix, then builds and runs a small C
# host against it twice: once through find_package(velorin), once through
# pkg-config; the example host program is built both ways too.
# Arguments: -DBUILD_DIR -DWORK_DIR -DCONSUMER_DIR -DEXAMPLE_SOURCE -DC_COMPILER -DEXTRA_FLAGS
# -DEXTRA_LIBS (libraries without -l that the host links last, for a sanitized library)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

set(extra_libs "")
foreach(lib ${EXTRA_LIBS})
  string(APPEND extra_libs " -l${lib}")
endforeach()
separate_arguments(extra_lib_list UNIX_COMMAND "${extra_libs}")

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f include/velorin.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "${f} was not installed")
  endif()
endforeach()

# The host writes its log below this directory, not into the user's cache.
set(host_env ${CMAKE_COMMAND} -E env HOME=${WORK_DIR}/home XDG_CACHE_HOME=${WORK_DIR}/cache)

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-host -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} -DEXAMPLE_SOURCE=${EXAMPLE_SOURCE}
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS} ${extra_libs}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-host)
run(${host_env} ${WORK_DIR}/cmake-host/consumer)

file(GLOB_RECURSE pc_files ${prefix}/*/velorin.pc)
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one velorin.pc below ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} pkg-config --cflags --libs velorin
                OUTPUT_VARIABLE pc_flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know velorin")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} pkg-config --variable=libdir velorin
                OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(pc_list UNIX_COMMAND "${pc_flags}")
separate_arguments(extra_list UNIX_COMMAND "${EXTRA_FLAGS}")
run(${C_COMPILER} -std=c99 ${extra_list} ${CONSUMER_DIR}/consumer.c ${pc_list} ${extra_lib_list} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/pkg-config-host)
run(${host_env} ${WORK_DIR}/pkg-config-host)
run(${C_COMPILER} -std=c11 ${extra_list} ${EXAMPLE_SOURCE} ${pc_list} ${extra_lib_list} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/pkg-config-example)
