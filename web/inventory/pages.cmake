# The instrument record's pages: the "New Instrument" dialog, the instrument page with its edit
# form, deleting with Undo.
target_sources(corvanta_web PRIVATE ${CMAKE_CURRENT_LIST_DIR}/instrument_pages.cpp)
target_link_libraries(corvanta_web PUBLIC corvanta_inventory)
