# What `cmake --install` puts where, and the Debian package that CPack makes
# of it (`cpack -G DEB` in the build directory).
#
# Both programs go into the bin directory.  kovrin is a tool that ordinary
# users run: the capability (or the set-user-ID bit) on the file is what lets
# them, as with ping, and the sbin directories are for the administrator's
# commands and are not in an ordinary user's PATH on Debian.
include(GNUInstallDirs)

option(KOVRIN_INSTALL_CAPABILITY
       "Give the installed kovrin cap_net_raw+ep; skipped under DESTDIR"
       ON)
option(KOVRIN_INSTALL_SETUID
       "Where the capability cannot be given, make the installed kovrin set-user-ID root instead"
       OFF)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(kovrin_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)
set(kovrin_gen_dir ${PROJECT_BINARY_DIR}/install)

if(TARGET kovrin)
  install(TARGETS kovrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS kovrin-detect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/plot/kovrin-plot ${PROJECT_SOURCE_DIR}/merge/kovrin-merge
        DESTINATION ${CMAKE_INSTALL_BINDIR})
# kovrin-plot's and kovrin-merge's packages, where the installed programs
# look for them (../share/kovrin/python from their own directory): their
# modules alone, no byte code a test run left.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/plot/kovrin_plot ${PROJECT_SOURCE_DIR}/merge/kovrin_merge
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kovrin/python
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

# Manual pages and the changelog, compressed as Debian wants them (gzip -9,
# no name or time stamp in the header, so the files are reproducible).
find_program(KOVRIN_GZIP gzip REQUIRED)
set(kovrin_gz_files "")
function(kovrin_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${KOVRIN_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}")
  set(kovrin_gz_files ${kovrin_gz_files} ${output} PARENT_SCOPE)
endfunction()
kovrin_gzip(${PROJECT_SOURCE_DIR}/man/kovrin.8 ${kovrin_gen_dir}/kovrin.8.gz)
kovrin_gzip(${PROJECT_SOURCE_DIR}/man/kovrin-detect.1 ${kovrin_gen_dir}/kovrin-detect.1.gz)
kovrin_gzip(${PROJECT_SOURCE_DIR}/man/kovrin-plot.1 ${kovrin_gen_dir}/kovrin-plot.1.gz)
kovrin_gzip(${PROJECT_SOURCE_DIR}/man/kovrin-merge.1 ${kovrin_gen_dir}/kovrin-merge.1.gz)
kovrin_gzip(${kovrin_pkg_dir}/changelog ${kovrin_gen_dir}/changelog.gz)
add_custom_target(kovrin_install_files ALL DEPENDS ${kovrin_gz_files})

if(TARGET kovrin)
  install(FILES ${kovrin_gen_dir}/kovrin.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

# Installs the program TARGET and its manual page man/TARGET.SECTION
# (gzipped at build time) in section SECTION.
function(kovrin_install_program target section)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  kovrin_gzip(${PROJECT_SOURCE_DIR}/man/${target}.${section} ${kovrin_gen_dir}/${target}.${section}.gz)
  add_custom_target(${target}_man ALL DEPENDS ${kovrin_gen_dir}/${target}.${section}.gz)
  install(FILES ${kovrin_gen_dir}/${target}.${section}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# Installs SOURCE as the configuration file NAME of /etc/kovrin.  The folder
# is /etc for a prefix of /usr (the package's; under cpack's staging folder,
# the folder beside its usr) and PREFIX/etc for any other, decided at
# install time, so that `cmake --install --prefix DIR` never writes outside
# DIR.
function(kovrin_install_etc source name)
  install(CODE "set(kovrin_etc_source \"${source}\")\nset(kovrin_etc_name \"${name}\")")
  install(CODE [[
    if(CMAKE_INSTALL_PREFIX MATCHES "(^|/)usr/?$")
      get_filename_component(kovrin_etc "${CMAKE_INSTALL_PREFIX}/../etc/kovrin" ABSOLUTE)
    else()
      set(kovrin_etc "${CMAKE_INSTALL_PREFIX}/etc/kovrin")
    endif()
    file(INSTALL DESTINATION "${kovrin_etc}" TYPE FILE RENAME "${kovrin_etc_name}" FILES "${kovrin_etc_source}")
  ]])
endfunction()

# kovrin-exporter: the program, its manual page, its systemd unit (which
# gives it CAP_NET_RAW, so the binary itself carries no capability) and its
# configuration, /etc/kovrin/exporter.yml (the package's conffile, which
# the unit reads).
if(TARGET kovrin-exporter)
  kovrin_install_program(kovrin-exporter 8)
  install(FILES ${kovrin_pkg_dir}/systemd/kovrin-exporter.service DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/monitoring/kovrin-rules.yml
                ${PROJECT_SOURCE_DIR}/monitoring/grafana/kovrin-dashboard.json
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/exporter)
  kovrin_install_etc(${PROJECT_SOURCE_DIR}/exporter/kovrin-exporter.yml exporter.yml)
endif()

# kovrin-agent (with KOVRIN_AGENT, once its sources are there): the
# program, its manual page, its systemd unit (which gives it CAP_NET_RAW
# and its secret) and its configuration, /etc/kovrin/agent.yml, a conffile
# as the exporter's is.  kovrin-queue, the controller's command, is run by
# hand or from scripts: the program and its manual page.
if(TARGET kovrin-agent)
  kovrin_install_program(kovrin-agent 8)
  install(FILES ${kovrin_pkg_dir}/systemd/kovrin-agent.service DESTINATION lib/systemd/system)
  kovrin_install_etc(${PROJECT_SOURCE_DIR}/agent/kovrin-agent.yml agent.yml)
endif()
if(TARGET kovrin-queue)
  kovrin_install_program(kovrin-queue 8)
endif()

install(FILES ${kovrin_gen_dir}/kovrin-detect.1.gz ${kovrin_gen_dir}/kovrin-plot.1.gz
        ${kovrin_gen_dir}/kovrin-merge.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kovrin_pkg_dir}/copyright ${kovrin_gen_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# One completion file for both programs; bash-completion loads a command's
# completion by its name, so kovrin-detect is a link to it.
set(kovrin_completions ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
file(MAKE_DIRECTORY ${kovrin_gen_dir})
file(CREATE_LINK kovrin ${kovrin_gen_dir}/kovrin-detect SYMBOLIC)
install(FILES ${kovrin_pkg_dir}/bash-completion/kovrin ${kovrin_gen_dir}/kovrin-detect
        DESTINATION ${kovrin_completions})

# The capability, at install time (after the binary is in place).
if(TARGET kovrin AND KOVRIN_INSTALL_CAPABILITY)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    install(CODE "set(KOVRIN_BINARY \"${CMAKE_INSTALL_BINDIR}/kovrin\")")
  else()
    install(CODE "set(KOVRIN_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kovrin\")")
  endif()
  install(CODE "set(KOVRIN_INSTALL_SETUID \"${KOVRIN_INSTALL_SETUID}\")")
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/KovrinGrantCapability.cmake)
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "kovrin developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find the bandwidth choke points of an Internet path")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${kovrin_pkg_dir}/description)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kovrin developers <kovrin@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# setcap, for the postinst; without it kovrin gets no privilege (set-user-ID
# root only when KOVRIN_SETUID=1 asks for it).
# kovrin-plot is Python and draws with matplotlib; without it, it says so.
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin, python3-matplotlib")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${kovrin_pkg_dir}/deb/postinst ${kovrin_pkg_dir}/deb/prerm)
# dpkg keeps an edited /etc/kovrin/exporter.yml and /etc/kovrin/agent.yml
# across upgrades and asks before replacing them: the conffiles of the
# programs built.
set(kovrin_conffiles "")
if(TARGET kovrin-exporter)
  string(APPEND kovrin_conffiles "/etc/kovrin/exporter.yml\n")
endif()
if(TARGET kovrin-agent)
  string(APPEND kovrin_conffiles "/etc/kovrin/agent.yml\n")
endif()
if(kovrin_conffiles)
  file(WRITE ${kovrin_gen_dir}/conffiles "${kovrin_conffiles}")
  file(CHMOD ${kovrin_gen_dir}/conffiles PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kovrin_gen_dir}/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
