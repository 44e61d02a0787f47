# Installs the project into a fresh prefix, builds the consumer project against the installed
# package, dumps a device binary with the installed launcher and library, and reads it back
# with the consumer.
#
# Arguments (-D): BUILD_DIR, CONSUMER_DIR, CXX_COMPILER, SCENARIO_HOST, DEVICE_BINARY and
# SANITIZE (the build's sanitizers, or empty).

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

string(RANDOM LENGTH 10 suffix)
set(work "/tmp/vorkel-install-test-${suffix}")
file(REMOVE_RECURSE "${work}")
set(prefix "${work}/prefix")

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(installed bin/vorkel-collect include/vorkel_simcollector/device/runtime_types.h
    include/vorkel_simcollector/utils/utils.h include/vorkel_simcollector/elf/elf.h)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# The audit module lies beside the library, where the launcher looks for it.
file(GLOB_RECURSE installed_library "${prefix}/*/libvorkel_simcollector.so")
get_filename_component(installed_libdir "${installed_library}" DIRECTORY)
if(NOT installed_library OR NOT EXISTS "${installed_libdir}/libvorkel_simcollector_audit.so")
  message(FATAL_ERROR "the audit module is not installed beside the library (${installed_library})")
endif()

set(flags "")
if(SANITIZE)
  # An instrumented library needs an instrumented program around it.
  set(flags "-DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}"
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${work}/consumer" "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" ${flags})
run(${CMAKE_COMMAND} --build "${work}/consumer")

# The installed launcher finds the installed library in its prefix. An instrumented library
# needs its sanitizer's runtime first in the program's preload list.
set(preload "")
if(SANITIZE MATCHES "address|thread")
  string(REGEX MATCH "address|thread" kind "${SANITIZE}")
  string(REPLACE "address" "asan" runtime "${kind}")
  string(REPLACE "thread" "tsan" runtime "${runtime}")
  run(${CXX_COMPILER} -print-file-name=lib${runtime}.so)
  string(STRIP "${out}" runtime_path)
  set(preload "LD_PRELOAD=${runtime_path}")
endif()
run(${CMAKE_COMMAND} -E env ${preload} "${prefix}/bin/vorkel-collect" --data-path "${work}/data"
  --no-summary -- "${SCENARIO_HOST}" bin 0 "${DEVICE_BINARY}")
file(GLOB dumped "${work}/data/object_*.o")
list(LENGTH dumped count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one dumped binary in ${work}/data, found: ${dumped}")
endif()

run("${work}/consumer/vorkel_consumer" "${dumped}")
file(SIZE "${DEVICE_BINARY}" size)
if(NOT out STREQUAL "read ${size} bytes, an ELF object\n")
  message(FATAL_ERROR "the consumer said: ${out}")
endif()
message(STATUS "the consumer said: ${out}")
file(REMOVE_RECURSE "${work}")
