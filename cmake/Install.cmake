# Installation in the Debian file-system layout, the manual page and the
# Debian package.
#
#   cmake --install build/release        the files below, under CMAKE_INSTALL_PREFIX (/usr)
#   cmake --build build/release --target package
#                                        build/release/deb/hearthbraidgate_<version>-<release>_<arch>.deb
#
# With the prefix /usr:
#   /usr/bin/hearthbraidgate
#   /usr/share/hearthbraidgate/{migrations,templates,static}   the service's working directory
#   /usr/share/man/man1/hearthbraidgate.1.gz                    (when pandoc is there, see HBG_MAN)
#   /etc/hearthbraidgate/config.json, /etc/hearthbraidgate/env  the service's settings
#   /lib/systemd/system/hearthbraidgate.service
#   /var/lib/hearthbraidgate                                    the database
if(NOT TARGET hearthbraidgate)
  return()
endif()

# An installed server belongs in the system's own layout, which for /usr
# places the configuration in /etc and the state in /var (GNUInstallDirs).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install path prefix" FORCE)
endif()
include(GNUInstallDirs)

set(HBG_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Directory of the installed systemd unit")
set(HBG_DEB_MAINTAINER "HearthbraidGate maintainers <maintainers@hearthbraidgate.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(hbg_packaging "${PROJECT_SOURCE_DIR}/packaging")
set(hbg_data_dir "${CMAKE_INSTALL_DATADIR}/hearthbraidgate")
set(hbg_conf_dir "${CMAKE_INSTALL_FULL_SYSCONFDIR}/hearthbraidgate")
set(hbg_state_dir "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/hearthbraidgate")

install(TARGETS hearthbraidgate RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/migrations" "${PROJECT_SOURCE_DIR}/templates"
                  "${PROJECT_SOURCE_DIR}/static"
        DESTINATION "${hbg_data_dir}")

# The unit and the configuration name the installed paths. Their sources name
# the /usr layout; another prefix is written in here.
function(hbg_installed_copy source output)
  file(READ "${source}" text)
  string(REPLACE "/usr/bin/hearthbraidgate" "${CMAKE_INSTALL_FULL_BINDIR}/hearthbraidgate" text "${text}")
  string(REPLACE "/usr/share/hearthbraidgate" "${CMAKE_INSTALL_FULL_DATADIR}/hearthbraidgate" text "${text}")
  string(REPLACE "/etc/hearthbraidgate" "${hbg_conf_dir}" text "${text}")
  string(REPLACE "/var/lib/hearthbraidgate" "${hbg_state_dir}" text "${text}")
  file(CONFIGURE OUTPUT "${output}" CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
endfunction()
set(hbg_install_gen "${PROJECT_BINARY_DIR}/install")
hbg_installed_copy("${hbg_packaging}/systemd/hearthbraidgate.service" "${hbg_install_gen}/hearthbraidgate.service")
hbg_installed_copy("${hbg_packaging}/config/config.json" "${hbg_install_gen}/config.json")

install(FILES "${hbg_install_gen}/hearthbraidgate.service" DESTINATION "${HBG_SYSTEMD_UNIT_DIR}")
# config.json is read by the service's user (postinst gives it the group
# hearthbraidgate); env holds the crypto key and is read by systemd alone.
install(FILES "${hbg_install_gen}/config.json" DESTINATION "${hbg_conf_dir}"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES "${hbg_packaging}/config/env" DESTINATION "${hbg_conf_dir}" PERMISSIONS OWNER_READ OWNER_WRITE)
install(DIRECTORY DESTINATION "${hbg_state_dir}"
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(FILES "${hbg_packaging}/debian/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The package's version is the newest entry of packaging/debian/changelog,
# "<release version>-<Debian revision>", the release version being the one
# the program reports (the file VERSION); the changelog is installed as
# Debian wants it (changelog.Debian.gz).
file(STRINGS "${PROJECT_SOURCE_DIR}/VERSION" hbg_release_version LIMIT_COUNT 1)
string(STRIP "${hbg_release_version}" hbg_release_version)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/VERSION")
set(hbg_changelog "${hbg_packaging}/debian/changelog")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${hbg_changelog}")
file(STRINGS "${hbg_changelog}" hbg_changelog_head LIMIT_COUNT 1)
if(NOT hbg_changelog_head MATCHES "^hearthbraidgate \\(([^)-]+)-([^)]+)\\) ")
  message(FATAL_ERROR "${hbg_changelog}: the first line is not \"hearthbraidgate (<version>-<revision>) ...\"")
endif()
set(hbg_deb_upstream "${CMAKE_MATCH_1}")
set(hbg_deb_revision "${CMAKE_MATCH_2}")
if(NOT hbg_deb_upstream STREQUAL hbg_release_version)
  # Not fatal, so that a version bump does not stop every build; the package
  # test fails on it.
  message(WARNING "${hbg_changelog} is at ${hbg_deb_upstream}, VERSION at ${hbg_release_version}: add a changelog entry")
endif()

# The manual page: pandoc turns packaging/man/hearthbraidgate.1.md into roff,
# filling its help blocks with the built executable's own help texts.
# AUTO builds it when pandoc is found, except in sanitised builds.
set(HBG_MAN "AUTO" CACHE STRING "Build and install the manual page hearthbraidgate(1) with pandoc: ON, OFF or AUTO")
set_property(CACHE HBG_MAN PROPERTY STRINGS ON OFF AUTO)
find_program(HBG_PANDOC pandoc)
find_program(HBG_GZIP gzip)
set(hbg_build_man OFF)
if(HBG_MAN STREQUAL "AUTO")
  if(HBG_PANDOC AND HBG_GZIP AND NOT HBG_SANITIZE)
    set(hbg_build_man ON)
  endif()
elseif(HBG_MAN)
  if(NOT HBG_PANDOC OR NOT HBG_GZIP)
    message(FATAL_ERROR "HBG_MAN is ON but pandoc or gzip was not found (scripts/bootstrap installs pandoc)")
  endif()
  set(hbg_build_man ON)
endif()
if(hbg_build_man)
  set(hbg_man_dir "${PROJECT_BINARY_DIR}/man")
  add_custom_command(
    OUTPUT "${hbg_man_dir}/hearthbraidgate.1"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${hbg_man_dir}"
    COMMAND "${CMAKE_COMMAND}" -E env "HBG_EXECUTABLE=$<TARGET_FILE:hearthbraidgate>"
            "${HBG_PANDOC}" --standalone --to man --lua-filter "${hbg_packaging}/man/help.lua"
            --metadata "footer=hearthbraidgate ${hbg_release_version}"
            --output "${hbg_man_dir}/hearthbraidgate.1" "${hbg_packaging}/man/hearthbraidgate.1.md"
    DEPENDS hearthbraidgate "${hbg_packaging}/man/hearthbraidgate.1.md" "${hbg_packaging}/man/help.lua"
            "${PROJECT_SOURCE_DIR}/VERSION"
    COMMENT "Writing the manual page hearthbraidgate(1)"
    VERBATIM)
  add_custom_command(
    OUTPUT "${hbg_man_dir}/hearthbraidgate.1.gz"
    COMMAND "${HBG_GZIP}" -9 -n -f -k "${hbg_man_dir}/hearthbraidgate.1"
    DEPENDS "${hbg_man_dir}/hearthbraidgate.1"
    VERBATIM)
  add_custom_target(hearthbraidgate_man ALL DEPENDS "${hbg_man_dir}/hearthbraidgate.1.gz")
  install(FILES "${hbg_man_dir}/hearthbraidgate.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
else()
  message(STATUS "Manual page: not built (HBG_MAN=${HBG_MAN}; AUTO needs pandoc and a build without sanitizers)")
endif()

add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/install/changelog.Debian.gz"
  COMMAND "${CMAKE_COMMAND}" -E copy "${hbg_changelog}" "${PROJECT_BINARY_DIR}/install/changelog.Debian"
  COMMAND "${HBG_GZIP}" -9 -n -f "${PROJECT_BINARY_DIR}/install/changelog.Debian"
  DEPENDS "${hbg_changelog}"
  VERBATIM)
add_custom_target(hearthbraidgate_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/install/changelog.Debian.gz")
install(FILES "${PROJECT_BINARY_DIR}/install/changelog.Debian.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "hearthbraidgate")
set(CPACK_PACKAGE_VERSION "${hbg_deb_upstream}")
set(CPACK_PACKAGE_CONTACT "${HBG_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OpenID Connect single sign-on provider federating several upstream providers")
set(CPACK_PACKAGE_DESCRIPTION
    "HearthbraidGate is an OpenID Connect provider that federates logins to
several upstream OpenID Connect providers, its authentication backends.
Client applications send their users to its authorisation endpoint naming
a backend; the request is checked against the registered application,
recorded in a SQLite database, and the browser is sent on to that backend.
.
The package runs the provider as the systemd service hearthbraidgate (user
hearthbraidgate, database in /var/lib/hearthbraidgate); the same executable
administers applications, backends and the database.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/deb")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${hbg_deb_revision}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The shared libraries' packages come from dpkg-shlibdeps; adduser is what
# postinst creates the system user with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${hbg_packaging}/debian/conffiles" "${hbg_packaging}/debian/postinst" "${hbg_packaging}/debian/prerm"
    "${hbg_packaging}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
