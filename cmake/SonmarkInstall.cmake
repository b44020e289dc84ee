# `cmake --install` gives the library, its headers, the programs and a package configuration,
# so that another project's find_package(Sonmark) links Sonmark::Sonmark.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS Sonmark EXPORT SonmarkTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Sources/Sonmark DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
foreach(program ${SONMARK_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(SONMARK_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sonmark)
install(EXPORT SonmarkTargets NAMESPACE Sonmark:: DESTINATION ${SONMARK_CONFIG_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/SonmarkConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/SonmarkConfig.cmake INSTALL_DESTINATION ${SONMARK_CONFIG_DIR})
install(FILES ${CMAKE_BINARY_DIR}/SonmarkConfig.cmake DESTINATION ${SONMARK_CONFIG_DIR})
