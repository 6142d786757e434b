/*
 * Scans into the engine through the helper command and keeps the result.
 */
#include "helper-scan-source.h"

#include "clusters.h"

void HelperScanSource::run(Clusters& engine)
{
    result_ = scan_into_engine(command_, root_, engine, &began_);
}
