# The version stamp: the project's version followed by "+" and the commit of
# the source tree at configure time ("-dirty" when it has changes), as in
# 0.1.0+b3ac386; empty when the tree carries no git metadata, and the program
# then shows the project's version alone. The package and the manual page
# carry the same project version.
set(VORNAX_VERSION_STAMP "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(
    COMMAND ${GIT_EXECUTABLE} describe --always --dirty --exclude=*
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(_commit)
    set(VORNAX_VERSION_STAMP "${PROJECT_VERSION}+${_commit}")
  endif()
endif()
# Re-run configure when HEAD moves, so the stamp follows the checkout.
if(EXISTS "${CMAKE_SOURCE_DIR}/.git/HEAD")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/.git/HEAD")
  file(READ "${CMAKE_SOURCE_DIR}/.git/HEAD" _head)
  if(_head MATCHES "^ref: ([^\n]+)")
    if(EXISTS "${CMAKE_SOURCE_DIR}/.git/${CMAKE_MATCH_1}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/.git/${CMAKE_MATCH_1}")
    endif()
  endif()
endif()
message(STATUS "vornax version stamp: '${VORNAX_VERSION_STAMP}'")
