# Sign-in: the session check, the stored session (libsecret), the sign-in page and its actions.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_sources(corvanta_web PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/auth_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sign_in_logic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tenant_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pages.cpp)
target_include_directories(corvanta_web PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(corvanta_web PRIVATE PkgConfig::LIBSECRET)
