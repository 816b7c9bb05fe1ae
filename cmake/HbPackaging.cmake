# Install rules and the Debian package.
#
# Layout under CMAKE_INSTALL_PREFIX (/usr in the package):
#   bin/hushbeacon, bin/HushBeacon                  the two programs (each when it is built)
#   bin/hushbeacon-hotkey                           the key bindings' sender, beside HushBeacon
#   lib/hushbeacon/whisper-server + its libraries  from HB_WHISPER_SERVER_DIR
#   lib/systemd/user/net.hushbeacon.server.service the user unit
#   share/applications/net.hushbeacon.HushBeacon.desktop, share/icons/hicolor/scalable/apps/net.hushbeacon.HushBeacon.svg
#
# whisper-server's folder is fixed at lib/hushbeacon (not the multiarch
# libdir): its libraries are private, found through RPATH $ORIGIN, and its
# CPU modules are looked up beside the executable.
#
# Programs are installed only through hb_install_program, which also makes
# them dependencies of the target hb_installed_programs. Building that target
# (scripts/package.sh does) is therefore enough for `cmake --install`, however
# many programs join the package, while the tests stay unbuilt.

set(HB_WHISPER_SERVER_DIR "" CACHE PATH
    "Folder of a portable whisper-server build (scripts/build-whisper-server.sh --portable) to install")
set(HB_PACKAGE_MAINTAINER "HushBeacon maintainers <maintainers@hushbeacon.net>" CACHE STRING
    "Maintainer field of the Debian package")

set(HB_PRIVATE_LIBDIR lib/hushbeacon)
set(HB_SERVER_BIN ${CMAKE_INSTALL_PREFIX}/bin/hushbeacon)
set(HB_WHISPER_BIN ${CMAKE_INSTALL_PREFIX}/${HB_PRIVATE_LIBDIR}/whisper-server)
set(hb_unit_in ${PROJECT_SOURCE_DIR}/packaging/systemd/net.hushbeacon.server.service.in)
set(hb_unit ${PROJECT_BINARY_DIR}/packaging/net.hushbeacon.server.service)
configure_file(${hb_unit_in} ${hb_unit} @ONLY)

add_custom_target(hb_installed_programs)
function(hb_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION bin)
  add_dependencies(hb_installed_programs ${target})
endfunction()

if(TARGET hushbeacon)
  hb_install_program(hushbeacon)
  # Filled again when installing: `cmake --install --prefix P` must name the
  # programs under P, not under the prefix the build was configured with.
  install(CODE "
    set(HB_SERVER_BIN \"\${CMAKE_INSTALL_PREFIX}/bin/hushbeacon\")
    set(HB_WHISPER_BIN \"\${CMAKE_INSTALL_PREFIX}/${HB_PRIVATE_LIBDIR}/whisper-server\")
    configure_file(\"${hb_unit_in}\" \"${hb_unit}\" @ONLY)")
  install(FILES ${hb_unit} DESTINATION lib/systemd/user)
endif()

if(TARGET HushBeacon)
  hb_install_program(HushBeacon)
  if(TARGET hushbeacon-hotkey)
    hb_install_program(hushbeacon-hotkey)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/desktop/net.hushbeacon.HushBeacon.desktop
          DESTINATION share/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/desktop/net.hushbeacon.HushBeacon.svg
          DESTINATION share/icons/hicolor/scalable/apps)
endif()

if(HB_WHISPER_SERVER_DIR)
  if(NOT EXISTS ${HB_WHISPER_SERVER_DIR}/whisper-server)
    message(FATAL_ERROR "HB_WHISPER_SERVER_DIR=${HB_WHISPER_SERVER_DIR} holds no whisper-server")
  endif()
  file(GLOB hb_whisper_libs ${HB_WHISPER_SERVER_DIR}/lib*.so*)
  install(PROGRAMS ${HB_WHISPER_SERVER_DIR}/whisper-server DESTINATION ${HB_PRIVATE_LIBDIR})
  install(FILES ${hb_whisper_libs} DESTINATION ${HB_PRIVATE_LIBDIR})
endif()

# The Debian package: `cpack -G DEB` in a build configured with
# CMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does all of it).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION share/doc/hushbeacon)
# Compressed when configuring (and again when it changes), so an install
# after building only the programs finds it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION share/doc/hushbeacon)

set(CPACK_PACKAGE_NAME hushbeacon)
set(CPACK_PACKAGE_VENDOR "HushBeacon")
set(CPACK_PACKAGE_CONTACT "${HB_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dictation through a transcription server on the local network")
# The summary is the synopsis line; this is the extended description (one
# string: a list would put ";" between the lines).
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "HushBeacon turns speech into text with whisper.cpp. The server program\n"
       "(hushbeacon) runs a transcription server and announces it on the local\n"
       "network; the desktop client (HushBeacon) finds a server, records while a\n"
       "key is held and types the text into the focused window.\n"
       "\n"
       "The bundled whisper-server runs the model on a graphics processor\n"
       "through Vulkan where a Vulkan driver is installed, and otherwise picks\n"
       "at start-up the fastest of its CPU modules that the processor can run.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HB_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Added to what dpkg-shlibdeps finds: the client's icons are SVG, drawn by a
# Qt plugin that no program links.
if(TARGET HushBeacon)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6")
endif()
# whisper-server runs the model on a GPU through Vulkan where the Vulkan
# loader and a driver are installed (Mesa's covers AMD and Intel), and on
# the processor without them: a recommendation, not a dependency. The
# loader that dpkg-shlibdeps finds behind the Vulkan module is moved here
# from the dependencies by scripts/package.sh.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libvulkan1, mesa-vulkan-drivers")
# whisper-server's own libraries are in the package, not in any other
# (relative: dpkg-shlibdeps runs in the staged package root).
string(REGEX REPLACE "^/+" "" hb_staged_prefix "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${hb_staged_prefix}/${HB_PRIVATE_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
# Control files 0644, as dpkg-deb and lintian expect.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
