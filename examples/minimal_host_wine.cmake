# The minimal host under Wine on the input of the Linux build's run
# (examples/minimal_host_test.py): what it prints, the animation it makes
# and the file it deletes a page from must be the Linux run's, byte for
# byte. Without the Linux run the test is skipped (ctest reads "skipped:"
# in the output), in CI it fails.
#   cmake -DEMULATOR=wine -DHOST=... -DFILTER=... -DLINUX_RUN=DIR -DWORKDIR=DIR -P this
foreach(name orig.flc file.flc new.flc stdout.txt)
  if(NOT EXISTS ${LINUX_RUN}/${name})
    set(missing "${LINUX_RUN}/${name} is missing: run the Linux build's test minimal_host first (make test)")
    if(DEFINED ENV{CI})
      message(FATAL_ERROR "${missing}")
    endif()
    message("skipped: ${missing}")
    return()
  endif()
endforeach()

file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})
file(COPY_FILE ${LINUX_RUN}/orig.flc ${WORKDIR}/file.flc)
execute_process(COMMAND ${EMULATOR} ${HOST} ${FILTER} ${WORKDIR}/file.flc ${WORKDIR}/new.flc
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(REPLACE "\r" "" out "${out}")
file(WRITE ${WORKDIR}/stdout.txt "${out}")
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "minimal_host.exe exited with ${rc}: ${err}")
endif()

file(READ ${LINUX_RUN}/stdout.txt expected)
set(errors)
if(NOT out STREQUAL expected)
  list(APPEND errors "its output differs from the Linux run's (${LINUX_RUN}/stdout.txt)")
endif()
foreach(name new.flc file.flc)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORKDIR}/${name} ${LINUX_RUN}/${name}
    RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    list(APPEND errors "${name} differs from the Linux run's")
  endif()
endforeach()
if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "minimal_host under Wine:\n  ${text}")
endif()
