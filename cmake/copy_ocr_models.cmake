# Copies the OCR models that scripts/setup converted into the directory the
# program looks in (models/ocr beside kelo-desktop); nothing when setup has
# not made them, and nothing is ever downloaded here.
foreach(name ppocrv5-mobile-det.onnx ppocrv5-mobile-rec.onnx ppocrv5-cls.onnx ppocrv5_dict.txt)
  if(EXISTS "${SRC}/${name}")
    file(MAKE_DIRECTORY "${DST}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${SRC}/${name}" "${DST}/${name}")
  endif()
endforeach()
