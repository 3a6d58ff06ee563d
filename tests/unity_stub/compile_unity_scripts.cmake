# Compiles the Unity package's scripts as Unity lays out its assemblies:
# the stand-in engine as UnityEngine.dll, Runtime/ as the assembly its
# asmdef names, and the samples as a project's scripts referencing both.
# Catches type and syntax errors; unity_lifecycle runs the scripts.
#   cmake -DMCS=<mcs> -DSTUB_DIR=<dir> -DPACKAGE_DIR=<dir> -DOUT_DIR=<dir> -P compile_unity_scripts.cmake
file(GLOB runtime_sources "${PACKAGE_DIR}/Runtime/*.cs")
file(GLOB_RECURSE sample_sources "${PACKAGE_DIR}/Samples~/*.cs")
if(NOT runtime_sources OR NOT sample_sources)
  message(FATAL_ERROR "no C# scripts under ${PACKAGE_DIR}/Runtime or ${PACKAGE_DIR}/Samples~")
endif()
file(READ "${PACKAGE_DIR}/Runtime/Cvchat.Capture.asmdef" asmdef)
string(JSON assembly GET "${asmdef}" name)
file(MAKE_DIRECTORY "${OUT_DIR}")

set(engine -r:${OUT_DIR}/UnityEngine.dll)
set(strict -warnaserror+ -warn:4)
execute_process(COMMAND "${MCS}" -target:library -out:${OUT_DIR}/UnityEngine.dll ${STUB_DIR}/UnityEngine.cs
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mcs failed on the stand-in engine (${rc})")
endif()
execute_process(COMMAND "${MCS}" -target:library ${strict} ${engine} -out:${OUT_DIR}/${assembly}.dll
  ${runtime_sources} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mcs failed on Runtime/ (${rc})")
endif()
execute_process(COMMAND "${MCS}" -target:library ${strict} ${engine} -r:${OUT_DIR}/${assembly}.dll
  -out:${OUT_DIR}/Assembly-CSharp.dll ${sample_sources} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mcs failed on the samples (${rc})")
endif()
