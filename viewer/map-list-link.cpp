#include "map-list-link.h"

#include "clusters.h"
#include "filelist-widget.h"
#include "fragmap-widget.h"

#include <vector>

namespace {

// The engine's lock is held by the emitter, so the records stay put while
// they are listed.
void list_cluster_files(const Fragmap& map, FilelistView& list, const std::vector<uint32_t>& indices)
{
    list.clear();
    const std::vector<Clusters::f_info>& files = map.clusters->files;
    for (uint32_t file_index : indices)
        if (file_index < files.size())
            list.add_file_record(int(file_index), files[file_index]);
}

} // namespace

void link_map_and_list(Fragmap& map, FilelistView& list)
{
    list.signal_files_selected().connect(sigc::mem_fun(map, &Fragmap::show_files));
    map.signal_cluster_pressed().connect(
        [&map, &list](unsigned long long, const std::vector<uint32_t>& indices) {
            list_cluster_files(map, list, indices);
        });
}
