# The stock page. Its plain logic (filters, favourites, bulk plans, the per-tenant cache) joins
# the inventory library; saved views, shared by every list, join the data library.
target_sources(corvanta_inventory PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stock_assist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stock_bulk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stock_favorites.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stock_filters.cpp)
target_sources(corvanta_data PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../data/saved_views.cpp)
target_link_libraries(corvanta_data PRIVATE PkgConfig::ICU)
target_sources(corvanta_inventory PRIVATE ${CMAKE_CURRENT_LIST_DIR}/stock_cache.cpp)
target_sources(corvanta_web PRIVATE ${CMAKE_CURRENT_LIST_DIR}/stock_page.cpp)
target_link_libraries(corvanta_web PUBLIC corvanta_inventory corvanta_data)
