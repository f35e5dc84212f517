// Whether the kernels may use their AVX-512 loops: only on a CPU that has the
// instructions, and never once switched off (tests compare both paths).
#pragma once

namespace veltor {

// True when the CPU supports AVX-512 (F, DQ, VL) and it has not been switched off.
bool wide_vectors_enabled();
// Switches the wide loops off (false) or back on (true, only where the CPU has
// them); returns the previous setting.
bool set_wide_vectors(bool enabled);
// What the CPU offers, whatever the setting.
bool wide_vectors_supported();

}  // namespace veltor
