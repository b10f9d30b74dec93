# The Windows program's own resources: a version resource (the project's version, the product
# and company names of the build settings) and an application manifest (runs as the invoking
# user, declares Windows 10 and 11, long paths). The delivered configuration (logging off) is a
# GUI-subsystem program, so that no console window opens beside it; with QZ_ENABLE_LOGGING=ON it
# stays a console program, its diagnostic lines going to the console's standard error.
enable_language(RC)
function(qz_windows_resources target)
  set(QZ_MANIFEST_FILE ${PROJECT_SOURCE_DIR}/cmake/windows/qz_scanner.manifest)
  set(rc ${CMAKE_BINARY_DIR}/generated/qz_scanner.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/qz_scanner.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${QZ_MANIFEST_FILE})
  # What scripts/release-windows puts into the signature and the bill of materials.
  file(WRITE ${CMAKE_BINARY_DIR}/release.txt
    "VERSION=${PROJECT_VERSION}\nQZ_PRODUCT_NAME=${QZ_EFFECTIVE_QZ_PRODUCT_NAME}\n"
    "QZ_COMPANY_NAME=${QZ_EFFECTIVE_QZ_COMPANY_NAME}\nQZ_ENABLE_LOGGING=${QZ_ENABLE_LOGGING}\n")
  if(NOT QZ_ENABLE_LOGGING STREQUAL "ON")
    target_link_options(${target} PRIVATE -mwindows)
  endif()

  # A release tree (CMAKE_BUILD_TYPE=Release, scripts/release-windows) links the image stripped.
  target_link_options(${target} PRIVATE $<$<CONFIG:Release>:-s>)
endfunction()
