target_link_libraries(${target_name} PRIVATE VoiceHelperCore)
# The protocol tests run the program itself.
add_dependencies(${target_name} VoiceHelper)
