# The dealer frame: navigation rules and preferences, the language of each window, and the
# frame's view and actions.
target_sources(corvanta_web PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/language.cpp
  ${CMAKE_CURRENT_LIST_DIR}/navigation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/navigation_store.cpp)
