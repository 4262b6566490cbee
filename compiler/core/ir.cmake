# The IR core: instructions, registers, the register table and literals,
# blocks and their kinds, the program object, the IR dump and verifier.
# Included by the core folder's CMakeLists.txt, or by the opcodes folder
# when the core folder does not include it.
if(NOT TARGET zel_compiler_ir)
  add_library(zel_compiler_ir STATIC
    ${CMAKE_CURRENT_LIST_DIR}/block.cpp
    ${CMAKE_CURRENT_LIST_DIR}/il_register.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ir_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ir_dump.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ir_instruction.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ir_program.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ir_verifier.cpp
    ${CMAKE_CURRENT_LIST_DIR}/register_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/register_types.cpp)
  target_link_libraries(zel_compiler_ir PUBLIC zel_compiler_opcodes)
  if(TARGET zel_compiler_core)
    target_link_libraries(zel_compiler_ir PUBLIC zel_compiler_core)
  endif()
endif()
