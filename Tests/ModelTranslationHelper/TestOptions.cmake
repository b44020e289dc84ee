target_link_libraries(${target_name} PRIVATE ModelTranslationHelperCore)
# The program tests run the helper itself.
add_dependencies(${target_name} ModelTranslationHelper)
