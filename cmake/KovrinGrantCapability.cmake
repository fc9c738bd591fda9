# Install step: gives the installed kovrin (KOVRIN_BINARY) cap_net_raw+ep,
# the one capability it needs to open its raw sockets.  Where that cannot be
# had (no setcap, or setcap fails: not root, or a file system without
# extended attributes) kovrin is left without privilege, so it runs only for
# root, with a warning that says how to give it.  Only with
# KOVRIN_INSTALL_SETUID on is it made set-user-ID root instead.  kovrin
# raises either only to open its sockets and gives it up for good right after
# (see kovrin(8), PRIVILEGE).
#
# The owner, mode and capability are changed only where the path cannot
# lead to another file (kovrin_check_target below); otherwise the warning
# says why, and nothing is changed.
#
# A staged install (DESTDIR set, as for a package) is left alone: the
# privilege belongs on the target system, which the package's postinst sets.
#
# Also runs on its own, for tests:
#   cmake -DKOVRIN_BINARY=FILE [-DKOVRIN_SETCAP=PROGRAM] [-DKOVRIN_INSTALL_SETUID=ON]
#         -P KovrinGrantCapability.cmake

# Run by -P, or included by cmake_install.cmake (which gives it a policy
# scope of its own): the project's policies.
cmake_policy(VERSION 3.25)

if(NOT KOVRIN_BINARY)
  message(FATAL_ERROR "KovrinGrantCapability: KOVRIN_BINARY is not set")
endif()

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "kovrin: staged install (DESTDIR=$ENV{DESTDIR}): no capability given to "
                 "$ENV{DESTDIR}${KOVRIN_BINARY}; on the target system run "
                 "'setcap cap_net_raw+ep ${KOVRIN_BINARY}' (the Debian package's postinst does)")
  return()
endif()

# kovrin_stat(PATH FORMAT VAR): VAR is stat's FORMAT of PATH itself (a
# symbolic link is not followed), as a list; empty if PATH cannot be read.
function(kovrin_stat path format var)
  execute_process(COMMAND stat -c "${format}" -- "${path}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    set(out "")
  endif()
  string(REPLACE " " ";" out "${out}")
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# kovrin_check_target(FILE TARGET_VAR WHY_VAR): whether FILE's owner, mode
# and capability may be changed through its path.  They may when FILE is a
# regular file, not a symbolic link, with no other hard link (which would
# get the privilege too), owned by root or by the user installing; its
# directory is owned by one of those two and writable by nobody else, and so
# is every directory above it, except that those may be writable by all with
# the sticky bit, as /tmp is.  Then TARGET_VAR is FILE by its directory's
# real path, the path to act on, where no one else can put another file,
# and WHY_VAR is empty; otherwise WHY_VAR says what is wrong.
function(kovrin_check_target path target_var why_var)
  set(${target_var} "" PARENT_SCOPE)
  execute_process(COMMAND id -u OUTPUT_VARIABLE me OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(dir "${path}" DIRECTORY)
  get_filename_component(name "${path}" NAME)
  file(REAL_PATH "${dir}" dir)
  set(file "${dir}/${name}")
  if(dir STREQUAL "/")
    set(file "/${name}")
  endif()

  if(IS_SYMLINK "${file}")
    set(${why_var} "it is a symbolic link" PARENT_SCOPE)
    return()
  endif()
  kovrin_stat("${file}" "%f %u %h" st)        # raw mode in hex, owner, links
  if(NOT st)
    set(${why_var} "it cannot be read" PARENT_SCOPE)
    return()
  endif()
  list(GET st 0 mode)
  list(GET st 1 owner)
  list(GET st 2 links)
  math(EXPR type "0x${mode} & 0xF000")
  if(NOT type EQUAL 32768)                    # S_IFREG
    set(${why_var} "it is not a regular file" PARENT_SCOPE)
    return()
  endif()
  if(NOT owner EQUAL 0 AND NOT owner EQUAL me)
    set(${why_var} "it is owned by uid ${owner}" PARENT_SCOPE)
    return()
  endif()
  if(NOT links EQUAL 1)
    set(${why_var} "it has ${links} hard links" PARENT_SCOPE)
    return()
  endif()

  set(above FALSE)
  while(TRUE)
    kovrin_stat("${dir}" "%f %u %a" st)       # raw mode in hex, owner, mode in octal
    if(NOT st)
      set(${why_var} "${dir} cannot be read" PARENT_SCOPE)
      return()
    endif()
    list(GET st 0 mode)
    list(GET st 1 owner)
    list(GET st 2 octal)
    if(NOT owner EQUAL 0 AND NOT owner EQUAL me)
      set(${why_var} "${dir} is owned by uid ${owner}" PARENT_SCOPE)
      return()
    endif()
    math(EXPR writable "0x${mode} & 0x12")    # S_IWGRP | S_IWOTH
    math(EXPR sticky "0x${mode} & 0x200")     # S_ISVTX
    if(writable AND (NOT above OR NOT sticky))
      set(${why_var} "${dir} is writable by others than its owner (mode ${octal})" PARENT_SCOPE)
      return()
    endif()
    if(dir STREQUAL "/")
      break()
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
    set(above TRUE)
  endwhile()
  set(${target_var} "${file}" PARENT_SCOPE)
  set(${why_var} "" PARENT_SCOPE)
endfunction()

# kovrin_chmod(MODE): chmod MODE on the checked file; a failure is only
# reported, since the install itself has succeeded.
function(kovrin_chmod mode)
  execute_process(COMMAND chmod ${mode} -- ${kovrin_file} RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    string(STRIP "${error}" error)
    message(WARNING "kovrin: chmod ${mode} ${KOVRIN_BINARY}: ${error}")
  endif()
  set(kovrin_chmod_result ${result} PARENT_SCOPE)
endfunction()

kovrin_check_target("${KOVRIN_BINARY}" kovrin_file kovrin_why)
if(kovrin_why)
  message(WARNING "kovrin: not changing ${KOVRIN_BINARY}: ${kovrin_why}.  "
                  "NO privilege was given to it: kovrin runs only for root.")
  return()
endif()

if(NOT DEFINED KOVRIN_SETCAP)
  find_program(KOVRIN_SETCAP setcap PATHS /usr/sbin /sbin NO_CACHE)
endif()

set(kovrin_setcap_error "setcap not found")
if(KOVRIN_SETCAP)
  execute_process(COMMAND ${KOVRIN_SETCAP} cap_net_raw+ep ${kovrin_file}
                  RESULT_VARIABLE kovrin_result ERROR_VARIABLE kovrin_error OUTPUT_QUIET)
  if(kovrin_result EQUAL 0)
    # A set-user-ID bit from an earlier install would be one privilege too many.
    kovrin_chmod(u-s)
    message(STATUS "kovrin: gave ${KOVRIN_BINARY} cap_net_raw+ep")
    return()
  endif()
  string(STRIP "${kovrin_error}" kovrin_error)
  set(kovrin_setcap_error "${KOVRIN_SETCAP} failed (${kovrin_result})")
  if(kovrin_error)
    string(APPEND kovrin_setcap_error ": ${kovrin_error}")
  endif()
endif()

if(KOVRIN_INSTALL_SETUID)
  # Owned by root first, since a change of owner clears the set-user-ID
  # bit.  -h: the file itself, were it ever a link.
  execute_process(COMMAND chown -h 0:0 -- ${kovrin_file} RESULT_VARIABLE kovrin_result ERROR_VARIABLE kovrin_error)
  string(STRIP "${kovrin_error}" kovrin_error)
  if(kovrin_result EQUAL 0)
    kovrin_chmod(u+s)
    if(kovrin_chmod_result EQUAL 0)
      message(STATUS "kovrin: ${kovrin_setcap_error}; made ${KOVRIN_BINARY} set-user-ID root, "
                     "as KOVRIN_INSTALL_SETUID asks")
      return()
    endif()
  else()
    string(APPEND kovrin_setcap_error ", and chown to root failed: ${kovrin_error}")
  endif()
endif()

kovrin_chmod(u-s)
set(kovrin_how "To let other users run it, as root run 'setcap cap_net_raw+ep ${KOVRIN_BINARY}'")
if(NOT KOVRIN_INSTALL_SETUID)
  string(APPEND kovrin_how ", or configure with -DKOVRIN_INSTALL_SETUID=ON and install again "
                           "to make it set-user-ID root")
endif()
message(WARNING "kovrin: ${kovrin_setcap_error}: NO privilege was given to ${KOVRIN_BINARY}, "
                "so kovrin runs only for root.  ${kovrin_how}.")
