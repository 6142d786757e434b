// The mount point chooser (placeholder until it lands).
#pragma once
