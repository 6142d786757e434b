/*
 * Runs the helper's scan into the engine, keeping the result for message().
 */
#include "scan/helper-scan-source.h"

#include "view/clusters.h"

void HelperScanSource::run(Clusters& engine)
{
    result_ = scan_into_engine(command_, root_, engine, &began_);
}
