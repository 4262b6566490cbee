# The IR core: instructions, registers, the register table and literals,
# blocks and their kinds, the program object, the IR dump and verifier.
# Included by the core folder's CMakeLists.txt, or by the opcodes folder
# when the core folder does not include it.
if(NOT TARGET zel_compiler_ir)
  add_library(zel_compiler_ir STATIC
    ${CMAKE_CURRENT_LIST_DIR}/Block.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IlRegister.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IrContext.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IrDump.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IrInstruction.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IrProgram.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IrVerifier.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RegisterTable.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RegisterTypes.cpp)
  target_link_libraries(zel_compiler_ir PUBLIC zel_compiler_opcodes)
  if(TARGET zel_compiler_core)
    target_link_libraries(zel_compiler_ir PUBLIC zel_compiler_core)
  endif()
endif()
