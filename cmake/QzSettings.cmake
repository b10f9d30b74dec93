# Build settings. Every one is a cache variable; one left empty gets a development
# default (development keys are made once per checkout outside the source tree, below). Secrets and keys
# are passed as files, never as values, so that neither CMakeCache.txt nor the
# configure output ever holds them.

# qz_setting(<name> <cache type> <what it is> <what an empty value gives> [<initial value>])
# One place for each setting's words: the cache variable's help text is "<what it is>.
# Empty: <default>." (or "Default: ..." for a setting with an initial value), and the table
# of build settings in README.md says the same (tests/docs compares the two).
function(qz_setting name type what default)
  # The word SYSTEM given with a bare -D stays a word: set() would make it a path below the
  # current directory, since a FILEPATH value given without a type is taken as relative.
  if(type STREQUAL "FILEPATH" AND DEFINED CACHE{${name}} AND "$CACHE{${name}}" STREQUAL "SYSTEM")
    set_property(CACHE ${name} PROPERTY TYPE ${type})
    set_property(CACHE ${name} PROPERTY HELPSTRING "${what}. Empty: ${default}.")
    return()
  endif()
  if(ARGC GREATER 4)
    set(${name} "${ARGV4}" CACHE ${type} "${what}. Default: ${default}.")
  else()
    set(${name} "" CACHE ${type} "${what}. Empty: ${default}.")
  endif()
endfunction()

qz_setting(QZ_BACKEND_HOST STRING "Backend host, with an optional :port"
  "localhost:8443 (the development backend)")
qz_setting(QZ_BACKEND_CA_FILE FILEPATH
  "PEM roots trusted for backend and download HTTPS; the word SYSTEM selects the system's roots"
  "the development CA (never right for a release)")
qz_setting(QZ_LOOPBACK_HOST STRING
  "Loopback host name (resolves to 127.0.0.1; the loopback certificate is issued for it)" "localhost")
qz_setting(QZ_PAGE_ORIGIN STRING "The web page's origin" "https://localhost:8443")
qz_setting(QZ_APP_ID STRING "Application identifier, exactly 15 decimal digits (configure fails otherwise)"
  "100000000000001")
qz_setting(QZ_TLS_CERT_FILE FILEPATH "PEM certificate of the loopback server"
  "a development certificate for QZ_LOOPBACK_HOST, issued by the development CA")
qz_setting(QZ_TLS_KEY_FILE FILEPATH "PEM private key of the loopback server"
  "the development certificate's key")
qz_setting(QZ_APP_SECRET_FILE FILEPATH
  "File holding the application secret text (a trailing newline is not taken)"
  "a development secret, 32 random hex characters")
qz_setting(QZ_UNSEAL_KEY_FILE FILEPATH "File holding the 16-byte unsealing key as 32 hex characters"
  "a development key made at random")
qz_setting(QZ_CODESIGN_ROOTS_FILE FILEPATH
  "PEM roots trusted by the code-signature check of downloaded executables; the word SYSTEM selects the machine's roots"
  "the development code-signing CA")
qz_setting(QZ_ENABLE_LOGGING STRING
  "ON turns diagnostic lines on, to standard error; OFF is the delivered configuration" "OFF" OFF)
set_property(CACHE QZ_ENABLE_LOGGING PROPERTY STRINGS ON OFF)
qz_setting(QZ_PRODUCT_NAME STRING "Product name in the Windows program's version resource and signature"
  "QZ Scanner")
qz_setting(QZ_COMPANY_NAME STRING "Company name in the Windows program's version resource"
  "QZ Scanner Development")
qz_setting(QZ_TEST_STALL_LIMIT_SEC STRING
  "For test builds only: seconds without a byte after which a backend request is abandoned"
  "30, as delivered")
qz_setting(QZ_DEV_KEYS_DIR PATH
  "Where the development keys and certificates are made once and shared by this checkout's build trees"
  "XDG_CACHE_HOME (or ~/.cache) / qz-scanner-dev / a name for this checkout")

# Development key material is made once per checkout, outside the source tree, and shared
# by all of the checkout's build trees (so that a scanner of one tree trusts the backend of
# another). Each build tree gets a copy in its dev/ folder, where the tools and the tests
# find it. The certificates issued for a host name are kept by that name, since trees may
# be configured for different hosts.
if(QZ_DEV_KEYS_DIR STREQUAL "")
  if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(qz_keys_base "$ENV{XDG_CACHE_HOME}")
  elseif(NOT "$ENV{HOME}" STREQUAL "")
    set(qz_keys_base "$ENV{HOME}/.cache")
  else()
    set(qz_keys_base "${CMAKE_BINARY_DIR}")  # no home: this tree keeps its own
  endif()
  get_filename_component(qz_checkout_name "${CMAKE_SOURCE_DIR}" NAME)
  string(SHA256 qz_checkout_digest "${CMAKE_SOURCE_DIR}")
  string(SUBSTRING "${qz_checkout_digest}" 0 12 qz_checkout_digest)
  set(QZ_KEYS_DIR "${qz_keys_base}/qz-scanner-dev/${qz_checkout_name}-${qz_checkout_digest}")
else()
  get_filename_component(QZ_KEYS_DIR "${QZ_DEV_KEYS_DIR}" ABSOLUTE)
endif()
string(FIND "${QZ_KEYS_DIR}/" "${CMAKE_SOURCE_DIR}/" qz_in_source)
if(qz_in_source EQUAL 0)
  message(FATAL_ERROR "QZ_DEV_KEYS_DIR (${QZ_KEYS_DIR}) lies in the source tree; keys are never kept there")
endif()

set(QZ_DEV_DIR ${CMAKE_BINARY_DIR}/dev)
file(MAKE_DIRECTORY ${QZ_KEYS_DIR} ${QZ_DEV_DIR} ${CMAKE_BINARY_DIR}/generated)
file(CHMOD ${QZ_KEYS_DIR} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

find_program(QZ_OPENSSL openssl)

function(qz_openssl)
  if(NOT QZ_OPENSSL)
    message(FATAL_ERROR "The openssl command line is needed to generate development defaults")
  endif()
  execute_process(COMMAND ${QZ_OPENSSL} ${ARGN} WORKING_DIRECTORY ${QZ_KEYS_DIR}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGV0} failed: ${err}")
  endif()
endfunction()

# A CA and a leaf certificate it issues, made once per checkout (the certificate is
# written last, so that its presence means the pair is complete).
function(qz_dev_ca name subject)
  if(NOT EXISTS ${QZ_KEYS_DIR}/${name}.crt)
    qz_openssl(req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=${subject}"
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
      -keyout ${name}.key -out ${name}.crt)
  endif()
endfunction()

function(qz_dev_leaf name ca subject ext)
  if(NOT EXISTS ${QZ_KEYS_DIR}/${name}.crt)
    file(WRITE ${QZ_KEYS_DIR}/${name}.ext "${ext}\n")
    qz_openssl(req -newkey rsa:2048 -nodes -subj "/CN=${subject}" -keyout ${name}.key -out ${name}.csr)
    qz_openssl(x509 -req -in ${name}.csr -CA ${ca}.crt -CAkey ${ca}.key -CAcreateserial -days 3650
      -sha256 -extfile ${name}.ext -out ${name}.crt)
  endif()
endfunction()

function(qz_dev_random_hex name bytes)
  if(NOT EXISTS ${QZ_KEYS_DIR}/${name})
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
qz_default(QZ_PRODUCT_NAME "QZ Scanner")
qz_default(QZ_COMPANY_NAME "QZ Scanner Development")
foreach(v QZ_PRODUCT_NAME QZ_COMPANY_NAME)
  if(NOT QZ_EFFECTIVE_${v} MATCHES "^[A-Za-z0-9 .,&()_+-]+$")
    message(FATAL_ERROR "${v} may hold letters, digits, spaces and . , & ( ) _ + - only")
  endif()
endforeach()

if(NOT QZ_EFFECTIVE_QZ_APP_ID MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "QZ_APP_ID must be exactly 15 decimal digits")
endif()
if(NOT QZ_ENABLE_LOGGING MATCHES "^(ON|OFF)$")
  message(FATAL_ERROR "QZ_ENABLE_LOGGING must be ON or OFF")
endif()
if(QZ_TEST_STALL_LIMIT_SEC STREQUAL "")
  set(QZ_EFFECTIVE_QZ_TEST_STALL_LIMIT_SEC 30)
elseif(QZ_TEST_STALL_LIMIT_SEC MATCHES "^[1-9][0-9]?$" AND QZ_TEST_STALL_LIMIT_SEC LESS_EQUAL 30)
  set(QZ_EFFECTIVE_QZ_TEST_STALL_LIMIT_SEC ${QZ_TEST_STALL_LIMIT_SEC})
else()
  message(FATAL_ERROR "QZ_TEST_STALL_LIMIT_SEC must be empty or a whole number of seconds from 1 to 30")
endif()
string(REGEX REPLACE ":[0-9]+$" "" QZ_BACKEND_HOSTNAME "${QZ_EFFECTIVE_QZ_BACKEND_HOST}")

# Development key material: one CA for the HTTPS peers (backend, downloads, loopback),
# one code-signing CA with a signer, and a second, untrusted code-signing CA for tests.
# Build trees configured at the same time take turns.
file(LOCK ${QZ_KEYS_DIR}/.lock GUARD FILE TIMEOUT 600)
if(NOT EXISTS ${QZ_KEYS_DIR}/README.txt)
  file(WRITE ${QZ_KEYS_DIR}/README.txt
    "Development keys and certificates of the QZ Scanner checkout in ${CMAKE_SOURCE_DIR},\n"
    "shared by its build trees (each has a copy in its dev/ folder). Never for a release.\n"
    "Delete this folder to have new ones made at the next configure.\n")
endif()
string(MAKE_C_IDENTIFIER "${QZ_EFFECTIVE_QZ_LOOPBACK_HOST}" qz_loopback_key)
string(MAKE_C_IDENTIFIER "${QZ_BACKEND_HOSTNAME}" qz_backend_key)
qz_dev_ca(ca "QZ Scanner Development CA")
qz_dev_leaf(loopback-${qz_loopback_key} ca "${QZ_EFFECTIVE_QZ_LOOPBACK_HOST}"
  "subjectAltName=DNS:${QZ_EFFECTIVE_QZ_LOOPBACK_HOST},IP:127.0.0.1\nextendedKeyUsage=serverAuth")
qz_dev_leaf(backend-${qz_backend_key} ca "${QZ_BACKEND_HOSTNAME}"
  "subjectAltName=DNS:${QZ_BACKEND_HOSTNAME},DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth")
qz_dev_ca(codesign_ca "QZ Scanner Development Code Signing CA")
qz_dev_leaf(codesign codesign_ca "QZ Scanner Development Signer"
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning")
# The release-signing certificate a development release is signed with (scripts/release-windows).
qz_dev_leaf(release_signer codesign_ca "QZ Scanner Development Release Signer"
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning")
qz_dev_leaf(codesign_noeku codesign_ca "QZ Scanner Signer Without Code Signing"
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth")
qz_dev_ca(untrusted_ca "Untrusted Code Signing CA")
qz_dev_leaf(untrusted_signer untrusted_ca "Untrusted Signer"
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning")
qz_dev_random_hex(app_secret.txt 16)
qz_dev_random_hex(unseal.key 16)
file(LOCK ${QZ_KEYS_DIR}/.lock RELEASE)

# This tree's copy, under the names the tools and tests use.
foreach(pair
    ca.crt:ca.crt loopback-${qz_loopback_key}.crt:loopback.crt loopback-${qz_loopback_key}.key:loopback.key
    backend-${qz_backend_key}.crt:backend.crt backend-${qz_backend_key}.key:backend.key
    codesign_ca.crt:codesign_ca.crt codesign.crt:codesign.crt codesign.key:codesign.key
    release_signer.crt:release_signer.crt release_signer.key:release_signer.key
    codesign_noeku.crt:codesign_noeku.crt codesign_noeku.key:codesign_noeku.key
    untrusted_ca.crt:untrusted_ca.crt untrusted_signer.crt:untrusted_signer.crt
    untrusted_signer.key:untrusted_signer.key app_secret.txt:app_secret.txt unseal.key:unseal.key)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(COPY_FILE ${QZ_KEYS_DIR}/${from} ${QZ_DEV_DIR}/${to} ONLY_IF_DIFFERENT)
endforeach()

qz_default(QZ_BACKEND_CA_FILE "${QZ_DEV_DIR}/ca.crt")
qz_default(QZ_TLS_CERT_FILE "${QZ_DEV_DIR}/loopback.crt")
qz_default(QZ_TLS_KEY_FILE "${QZ_DEV_DIR}/loopback.key")
qz_default(QZ_APP_SECRET_FILE "${QZ_DEV_DIR}/app_secret.txt")
qz_default(QZ_UNSEAL_KEY_FILE "${QZ_DEV_DIR}/unseal.key")
qz_default(QZ_CODESIGN_ROOTS_FILE "${QZ_DEV_DIR}/codesign_ca.crt")

set(QZ_FILE_SETTINGS QZ_TLS_CERT_FILE QZ_TLS_KEY_FILE QZ_APP_SECRET_FILE QZ_UNSEAL_KEY_FILE QZ_CODESIGN_ROOTS_FILE)

# QZ_BACKEND_CA_FILE set to the word SYSTEM selects the system's roots explicitly (on Linux
# libcurl's CA bundle, on Windows the machine's certificate store).
if(QZ_EFFECTIVE_QZ_BACKEND_CA_FILE STREQUAL "SYSTEM")
  set(QZ_EFFECTIVE_QZ_BACKEND_CA_FILE "")
  message(STATUS "QZ backend roots: the system's")
else()
  list(APPEND QZ_FILE_SETTINGS QZ_BACKEND_CA_FILE)
endif()

# QZ_CODESIGN_ROOTS_FILE set to the word SYSTEM trusts the roots the machine trusts (on
# Windows the local machine's Root store) for downloaded executables.
set(QZ_CODESIGN_SYSTEM_ROOTS_CXX "false")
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
# A development tree lets its tests move the page origin at run time (qz_build_settings.h.in);
# the Windows program never can.
if(QZ_BUILD_TESTS AND NOT WIN32)
  set(QZ_TEST_PAGE_ORIGIN_FROM_ENVIRONMENT 1)
else()
  set(QZ_TEST_PAGE_ORIGIN_FROM_ENVIRONMENT 0)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qz_build_settings.h.in ${CMAKE_BINARY_DIR}/generated/qz_build_settings.h @ONLY)
# The packages, tools and tests that include qz_build_settings.h link this.
add_library(qz_build_settings INTERFACE)
target_include_directories(qz_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)

message(STATUS "QZ backend host: ${QZ_EFFECTIVE_QZ_BACKEND_HOST}, loopback host: ${QZ_EFFECTIVE_QZ_LOOPBACK_HOST}, logging: ${QZ_ENABLE_LOGGING}")
message(STATUS "QZ development keys: ${QZ_KEYS_DIR} (copied to ${QZ_DEV_DIR})")
if(NOT QZ_TEST_STALL_LIMIT_SEC STREQUAL "")
  message(STATUS "QZ backend stall limit: ${QZ_TEST_STALL_LIMIT_SEC} s (a test build, not for delivery)")
endif()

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
