/*
 * Picks one bitstream function table per kernel level. Plain loops serve the scalar level, and the
 * upper levels fall back to portable code when a CPU feature is absent.
 */
#include "bitstream/bitstream_kernels.h"

#include "bitstream/crc.h"
#include "bitstream/rice_run.h"

namespace tavol {

BitstreamKernels bitstream_kernels_for(KernelLevel level) {
    switch (level) {
        case KERNELS_SCALAR:
            return {crc16_bytewise, put_rice_run_reference, md5_add_samples_wide,
                    md5_pack_samples_wide};
        case KERNELS_PORTABLE:
            return {crc16_table_driven, put_rice_run_portable, md5_add_samples_wide,
                    md5_pack_samples_wide};
        // Both vector levels land here; each already implies AVX2, so the MD5 twins need no check.
        default:
            return {crc16_clmul_available() ? crc16_clmul : crc16_table_driven,
                    rice_run_avx2_available() ? put_rice_run_avx2 : put_rice_run_portable,
                    md5_add_samples_wide_avx2, md5_pack_samples_wide_avx2};
    }
}

}  // namespace tavol
