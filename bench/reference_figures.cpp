#include "reference_figures.h"

ReferenceFigures measure_reference_client(const ReferenceOptions& options) {
  ReferenceFigures f;
  f.note = "not measured yet (" + options.library_dir + ")";
  return f;
}

void add_reference_rows(const ReferenceFigures& f, std::vector<Row>* rows) {
  Row r;
  r.id = "reference_client";
  r.figure = "6 reference client: " + f.note;
  rows->push_back(r);
}
