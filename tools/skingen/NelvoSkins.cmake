# What the program's build needs from the skin generator (tools/skingen).
#
# nelvo_skin_resources(<target>)
#   Embeds every skin image, at 1x and "@2x", in <target> as Qt resources
#   under ":/nelvo/skins/" (the tree the GUI layer's resource lookup scans).
#   The images are drawn at build time; they are drawn again only when the
#   generator changes.
#
# NELVO_SKIN_SPRITES_DIR, NELVO_SKIN_SPRITES_STAMP
#   The generated sprite folders (one subfolder per pack folder, frames
#   "sprite1.png" ...), ready for the resource-pack writer, and the file a
#   packing rule must depend on: the folders are made at build time, so a
#   configure-time glob of them finds nothing. The target that makes them is
#   `nelvo_skin_assets`.
#
# Include this file from any folder's CMakeLists.txt; the targets it names
# are defined in tools/skingen and resolved when the build is generated.
set(NELVO_SKIN_OUTPUT_DIR ${PROJECT_BINARY_DIR}/tools/skingen/generated)
set(NELVO_SKIN_SPRITES_DIR ${NELVO_SKIN_OUTPUT_DIR}/sprites)
set(NELVO_SKIN_SPRITES_STAMP ${NELVO_SKIN_OUTPUT_DIR}/skins.stamp)

function(nelvo_skin_resources target)
  # An object library: its objects are linked whole, so the static
  # registration of the resources is never dropped by the linker.
  target_link_libraries(${target} PRIVATE nelvo_skins)
endfunction()
