# Compiles the Unity scripts the way Unity lays out assemblies: the engine
# stub as UnityEngine.dll, the scripts as an assembly referencing it.
# Catches type and syntax errors only; nothing runs.
#   cmake -DMCS=<mcs> -DSTUB_DIR=<dir> -DSCRIPTS_DIR=<dir> -DOUT_DIR=<dir> -P compile_unity_scripts.cmake
file(GLOB stub_sources "${STUB_DIR}/*.cs")
file(GLOB_RECURSE script_sources "${SCRIPTS_DIR}/*.cs")
if(NOT script_sources)
  message(FATAL_ERROR "no C# scripts under ${SCRIPTS_DIR}")
endif()
file(MAKE_DIRECTORY "${OUT_DIR}")

foreach(step IN ITEMS stub scripts)
  if(step STREQUAL "stub")
    set(args -target:library -out:${OUT_DIR}/UnityEngine.dll ${stub_sources})
  else()
    set(args -target:library -warnaserror+ -warn:4 -r:${OUT_DIR}/UnityEngine.dll
             -out:${OUT_DIR}/Assembly-CSharp.dll ${script_sources})
  endif()
  execute_process(COMMAND "${MCS}" ${args} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mcs failed on the ${step} (${rc})")
  endif()
endforeach()
