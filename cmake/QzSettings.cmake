# Build settings. Every one is a cache variable; one left empty gets a development
# default generated into the build tree (never into the source tree). Secrets and keys
# are passed as files, never as values, so that neither CMakeCache.txt nor the
# configure output ever holds them.

set(QZ_BACKEND_HOST "" CACHE STRING "Backend host, with an optional :port")
set(QZ_BACKEND_CA_FILE "" CACHE FILEPATH "PEM roots trusted for backend and download HTTPS; empty: the system's roots")
set(QZ_LOOPBACK_HOST "" CACHE STRING "Loopback host name (resolves to 127.0.0.1; the loopback certificate is issued for it)")
set(QZ_PAGE_ORIGIN "" CACHE STRING "The web page's origin")
set(QZ_APP_ID "" CACHE STRING "Application identifier, exactly 15 decimal digits")
set(QZ_TLS_CERT_FILE "" CACHE FILEPATH "PEM certificate of the loopback server")
set(QZ_TLS_KEY_FILE "" CACHE FILEPATH "PEM private key of the loopback server")
set(QZ_APP_SECRET_FILE "" CACHE FILEPATH "File holding the application secret text")
set(QZ_UNSEAL_KEY_FILE "" CACHE FILEPATH "File holding the 16-byte unsealing key as 32 hex characters")
set(QZ_CODESIGN_ROOTS_FILE "" CACHE FILEPATH "PEM roots trusted by the code-signature check of downloaded executables")
set(QZ_ENABLE_LOGGING "OFF" CACHE STRING "ON: diagnostic lines to standard error; OFF: the delivered configuration")
set_property(CACHE QZ_ENABLE_LOGGING PROPERTY STRINGS ON OFF)

set(QZ_DEV_DIR ${CMAKE_BINARY_DIR}/dev)
file(MAKE_DIRECTORY ${QZ_DEV_DIR} ${CMAKE_BINARY_DIR}/generated)

find_program(QZ_OPENSSL openssl)

function(qz_openssl)
  if(NOT QZ_OPENSSL)
    message(FATAL_ERROR "The openssl command line is needed to generate development defaults")
  endif()
  execute_process(COMMAND ${QZ_OPENSSL} ${ARGN} WORKING_DIRECTORY ${QZ_DEV_DIR}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGV0} failed: ${err}")
  endif()
endfunction()

# A CA and a leaf certificate it issues, generated once per build tree.
function(qz_dev_ca name subject)
  if(NOT EXISTS ${QZ_DEV_DIR}/${name}.crt)
    qz_openssl(req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=${subject}"
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
      -keyout ${name}.key -out ${name}.crt)
  endif()
endfunction()

function(qz_dev_leaf name ca subject ext)
  if(NOT EXISTS ${QZ_DEV_DIR}/${name}.crt)
    file(WRITE ${QZ_DEV_DIR}/${name}.ext "${ext}\n")
    qz_openssl(req -newkey rsa:2048 -nodes -subj "/CN=${subject}" -keyout ${name}.key -out ${name}.csr)
    qz_openssl(x509 -req -in ${name}.csr -CA ${ca}.crt -CAkey ${ca}.key -CAcreateserial -days 3650
      -sha256 -extfile ${name}.ext -out ${name}.crt)
  endif()
endfunction()

function(qz_dev_random_hex name bytes)
  if(NOT EXISTS ${QZ_DEV_DIR}/${name})
    qz_openssl(rand -hex -out ${name} ${bytes})
  endif()
endfunction()

# Plain settings with development defaults.
macro(qz_default var value)
  if("${${var}}" STREQUAL "")
    set(QZ_EFFECTIVE_${var} "${value}")
  else()
    set(QZ_EFFECTIVE_${var} "${${var}}")
  endif()
endmacro()

qz_default(QZ_BACKEND_HOST "localhost:8443")
qz_default(QZ_LOOPBACK_HOST "localhost")
qz_default(QZ_PAGE_ORIGIN "https://localhost:8443")
qz_default(QZ_APP_ID "100000000000001")

if(NOT QZ_EFFECTIVE_QZ_APP_ID MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "QZ_APP_ID must be exactly 15 decimal digits")
endif()
if(NOT QZ_ENABLE_LOGGING MATCHES "^(ON|OFF)$")
  message(FATAL_ERROR "QZ_ENABLE_LOGGING must be ON or OFF")
endif()
string(REGEX REPLACE ":[0-9]+$" "" QZ_BACKEND_HOSTNAME "${QZ_EFFECTIVE_QZ_BACKEND_HOST}")

# Development key material: one CA for the HTTPS peers (backend, downloads, loopback),
# one code-signing CA with a signer, and a second, untrusted code-signing CA for tests.
qz_dev_ca(ca "QZ Scanner Development CA")
qz_dev_leaf(loopback ca "${QZ_EFFECTIVE_QZ_LOOPBACK_HOST}"
  "subjectAltName=DNS:${QZ_EFFECTIVE_QZ_LOOPBACK_HOST},IP:127.0.0.1\nextendedKeyUsage=serverAuth")
qz_dev_leaf(backend ca "${QZ_BACKEND_HOSTNAME}"
  "subjectAltName=DNS:${QZ_BACKEND_HOSTNAME},DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth")
qz_dev_ca(codesign_ca "QZ Scanner Development Code Signing CA")
qz_dev_leaf(codesign codesign_ca "QZ Scanner Development Signer"
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning")
qz_dev_leaf(codesign_noeku codesign_ca "QZ Scanner Signer Without Code Signing"
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth")
qz_dev_ca(untrusted_ca "Untrusted Code Signing CA")
qz_dev_leaf(untrusted_signer untrusted_ca "Untrusted Signer"
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning")
qz_dev_random_hex(app_secret.txt 16)
qz_dev_random_hex(unseal.key 16)

qz_default(QZ_BACKEND_CA_FILE "${QZ_DEV_DIR}/ca.crt")
qz_default(QZ_TLS_CERT_FILE "${QZ_DEV_DIR}/loopback.crt")
qz_default(QZ_TLS_KEY_FILE "${QZ_DEV_DIR}/loopback.key")
qz_default(QZ_APP_SECRET_FILE "${QZ_DEV_DIR}/app_secret.txt")
qz_default(QZ_UNSEAL_KEY_FILE "${QZ_DEV_DIR}/unseal.key")
qz_default(QZ_CODESIGN_ROOTS_FILE "${QZ_DEV_DIR}/codesign_ca.crt")

# QZ_BACKEND_CA_FILE set to the word SYSTEM selects the system's roots explicitly.
if(QZ_EFFECTIVE_QZ_BACKEND_CA_FILE STREQUAL "SYSTEM")
  set(QZ_EFFECTIVE_QZ_BACKEND_CA_FILE "")
endif()

# QZ_CODESIGN_ROOTS_FILE set to the word SYSTEM trusts the roots the machine trusts (on
# Windows the local machine's Root store) for downloaded executables.
set(QZ_CODESIGN_SYSTEM_ROOTS_CXX "false")
set(QZ_FILE_SETTINGS QZ_TLS_CERT_FILE QZ_TLS_KEY_FILE QZ_APP_SECRET_FILE QZ_UNSEAL_KEY_FILE QZ_CODESIGN_ROOTS_FILE)
if(QZ_EFFECTIVE_QZ_CODESIGN_ROOTS_FILE STREQUAL "SYSTEM")
  set(QZ_CODESIGN_SYSTEM_ROOTS_CXX "true")
  set(QZ_EFFECTIVE_QZ_CODESIGN_ROOTS_FILE "")
  list(REMOVE_ITEM QZ_FILE_SETTINGS QZ_CODESIGN_ROOTS_FILE)
endif()

foreach(f ${QZ_FILE_SETTINGS})
  if(NOT EXISTS "${QZ_EFFECTIVE_${f}}")
    message(FATAL_ERROR "${f}: file not found")
  endif()
endforeach()

if(QZ_ENABLE_LOGGING STREQUAL "ON")
  set(QZ_LOGGING_CXX "true")
else()
  set(QZ_LOGGING_CXX "false")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qz_build_settings.h.in ${CMAKE_BINARY_DIR}/generated/qz_build_settings.h @ONLY)

message(STATUS "QZ backend host: ${QZ_EFFECTIVE_QZ_BACKEND_HOST}, loopback host: ${QZ_EFFECTIVE_QZ_LOOPBACK_HOST}, logging: ${QZ_ENABLE_LOGGING}")

# The sealed values: sealed at build time by qz_seal (built first), so that the generated
# source holds only base64 texts and the unsealing key.
function(qz_generate_sealed_values)
  set(out ${CMAKE_BINARY_DIR}/generated/qz_sealed_values.cpp)
  set(args --key ${QZ_EFFECTIVE_QZ_UNSEAL_KEY_FILE} --out ${out}
    --file kTLSCert=${QZ_EFFECTIVE_QZ_TLS_CERT_FILE}
    --file kTLSKey=${QZ_EFFECTIVE_QZ_TLS_KEY_FILE}
    --text kAppSecret=${QZ_EFFECTIVE_QZ_APP_SECRET_FILE})
  set(deps ${QZ_EFFECTIVE_QZ_UNSEAL_KEY_FILE} ${QZ_EFFECTIVE_QZ_TLS_CERT_FILE} ${QZ_EFFECTIVE_QZ_TLS_KEY_FILE}
    ${QZ_EFFECTIVE_QZ_APP_SECRET_FILE})
  if(QZ_EFFECTIVE_QZ_CODESIGN_ROOTS_FILE STREQUAL "")
    list(APPEND args --empty kCodeSignRoots)
  else()
    list(APPEND args --file kCodeSignRoots=${QZ_EFFECTIVE_QZ_CODESIGN_ROOTS_FILE})
    list(APPEND deps ${QZ_EFFECTIVE_QZ_CODESIGN_ROOTS_FILE})
  endif()
  if(QZ_EFFECTIVE_QZ_BACKEND_CA_FILE STREQUAL "")
    list(APPEND args --empty kBackendRoots)
  else()
    list(APPEND args --file kBackendRoots=${QZ_EFFECTIVE_QZ_BACKEND_CA_FILE})
    list(APPEND deps ${QZ_EFFECTIVE_QZ_BACKEND_CA_FILE})
  endif()
  # The Windows build names the build machine's own sealing tool (cmake/QzWindows.cmake).
  if(NOT QZ_SEAL_COMMAND)
    set(QZ_SEAL_COMMAND qz_seal)
  endif()
  add_custom_command(OUTPUT ${out} COMMAND ${QZ_SEAL_COMMAND} ${args} DEPENDS qz_seal ${deps}
    COMMENT "Sealing the build's secrets" VERBATIM)
  add_custom_target(qz_sealed_values_src DEPENDS ${out})
  set(QZ_SEALED_VALUES_SRC ${out} PARENT_SCOPE)
endfunction()
