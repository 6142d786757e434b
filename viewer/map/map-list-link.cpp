// SPDX-License-Identifier: GPL-2.0-or-later
#include "map/map-list-link.h"

#include "view/clusters.h"
#include "list/filelist-widget.h"
#include "map/fragmap-widget.h"
#include "map/space-layer.h"

#include <vector>

namespace {

void list_cluster_files(const Fragmap& map, FilelistView& list, const std::vector<uint32_t>& indices)
{
    FilelistView::Fill fill(list);
    const Clusters::FilesLock files(*map.clusters); // a scan may be appending
    for (uint32_t file_index : indices)
        if (file_index < files.size())
            list.add_file_record(int(file_index), files[file_index]);
}

// Rows for the file system's own structures in `cluster`: their sort as the
// name and their bytes there as the size; no file index, so selecting one
// highlights nothing.
void list_cluster_metadata(const Fragmap& map, FilelistView& list, unsigned long long cluster)
{
    if (!map.space_layer)
        return;
    const Clusters::Geometry grid = map.clusters->geometry();
    const unsigned long long size = grid.cluster_size;
    Clusters::ClustersLock hold(*map.clusters); // a scan thread replaces the space map
    for (const auto& sort : map.space_layer->metadata_in(cluster * size, size, (unsigned long long)grid.block_size))
        list.add_file_info(-1, 0, 1.0, FilelistView::kMetadataType, sort.second, SpaceMap::metadata_name(sort.first),
                           "(file system)");
}

} // namespace

void link_map_and_list(Fragmap& map, FilelistView& list)
{
    list.signal_files_selected().connect(sigc::mem_fun(map, &Fragmap::show_files));
    map.signal_cluster_pressed().connect(
        [&map, &list](unsigned long long cluster, const std::vector<uint32_t>& indices) {
            list_cluster_files(map, list, indices);
            list_cluster_metadata(map, list, cluster);
        });
}
