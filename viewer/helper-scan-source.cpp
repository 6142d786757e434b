#include "helper-scan-source.h"

#include "clusters.h"

void HelperScanSource::run(Clusters& engine)
{
    result_ = scan_into_engine(command_, root_, engine, &began_);
    // As after a local scan; read as the user, it may find no map.
    if (began() && !engine.scan_stopped)
        engine.read_space_map(root_);
}
