# Writes the commit the build is made from into the laid-out information dictionary, under
# "FernhillSourceCommit", so a running build can say which sources it came from. Without git or
# a repository the key is left out.
#
#   cmake -DSOURCE_DIR=<checkout> -DPLIST=<build>/resources/Info.plist [-DGIT_EXECUTABLE=<git>]
#         -P WriteSourceCommit.cmake

if(NOT SOURCE_DIR OR NOT PLIST)
  message(FATAL_ERROR "WriteSourceCommit.cmake needs SOURCE_DIR and PLIST")
endif()
if(NOT GIT_EXECUTABLE)
  find_program(GIT_EXECUTABLE git)
endif()
if(NOT GIT_EXECUTABLE)
  return()
endif()

execute_process(
  COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
# SHA-1 or SHA-256 object names only; anything else is not a commit.
string(LENGTH "${commit}" length)
if(NOT status EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$" OR NOT (length EQUAL 40 OR length EQUAL 64))
  return()
endif()

file(READ ${PLIST} info)
if(info MATCHES "<key>FernhillSourceCommit</key>")
  message(FATAL_ERROR "${PLIST} names a source commit already; the sources must not")
endif()
# The root dictionary closes last.
string(FIND "${info}" "</dict>" end REVERSE)
if(end EQUAL -1)
  message(FATAL_ERROR "${PLIST} holds no dictionary")
endif()
string(SUBSTRING "${info}" 0 ${end} head)
string(SUBSTRING "${info}" ${end} -1 tail)
file(WRITE ${PLIST} "${head}\t<key>FernhillSourceCommit</key>\n\t<string>${commit}</string>\n${tail}")
