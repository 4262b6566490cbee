# The IL front end: the IL reader, the operand translation, the translator
# with its recipes and structured control flow, texture sampling and the
# program build. Included by compiler/CMakeLists.txt.
add_library(zel_compiler_il_frontend STATIC
  ${CMAKE_CURRENT_LIST_DIR}/IlReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IlRecipes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IlTranslator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IlOperands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IlMemoryOperands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IlRecipeInterpreter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IlControlFlow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IlDeclarations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IlTextureSample.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProgramBuild.cpp)
target_link_libraries(zel_compiler_il_frontend PUBLIC zel_compiler_il)
foreach(dependency zel_compiler_core zel_compiler_ir zel_compiler_opt zel_compiler_opcodes zel_compiler_backend)
  if(TARGET ${dependency})
    target_link_libraries(zel_compiler_il_frontend PUBLIC ${dependency})
  endif()
endforeach()
