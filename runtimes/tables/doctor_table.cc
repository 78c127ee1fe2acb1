// The endpoint doctor's table: each runtime's doctor row, in list order.
#include "internal/endpoint/diagnostics/doctor/doctor_row.h"
#include "runtimes/tables/table.h"

namespace wispen::endpoint::doctor {

namespace {

constinit const runtimes::tables::Table<DoctorRow> kDoctorTable = {
#define WISPEN_RUNTIME(E, folder) WISPEN_TABLE_ENTRY(DoctorRow, HasDoctorRow, doctor_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace

const DoctorRow* DoctorRowOf(runtimes::catalog::Runtime r) {
  return kDoctorTable[static_cast<size_t>(r)];
}

}  // namespace wispen::endpoint::doctor
