# Where the build's skin generator (tools/skingen) leaves its pictures.
#
# The kit embeds the skin images itself (src/ui runs nelvo-skingen into its
# own build folder and compiles the list with rcc). What other parts of the
# build take from here:
#
# NELVO_SKIN_SPRITES_DIR
#   The sprite folders of the resource pack (one subfolder per pack folder,
#   frames "sprite1.png" ...), ready for the pack writer.
# NELVO_SKIN_STAMP
#   The file a rule that reads NELVO_SKIN_SPRITES_DIR must depend on: the
#   folders are made at build time, so a configure-time glob of them finds
#   nothing. The target that makes them is `nelvo_skin_assets`.
# NELVO_SKIN_IMAGES_DIR
#   The same skin images the kit embeds, NAME.png and NAME@2x.png, with
#   skins.qrc (the skins tests read them here).
#
# Include this file from any folder's CMakeLists.txt.
set(NELVO_SKIN_OUTPUT_DIR ${PROJECT_BINARY_DIR}/tools/skingen/generated)
set(NELVO_SKIN_SPRITES_DIR ${NELVO_SKIN_OUTPUT_DIR}/sprites)
set(NELVO_SKIN_IMAGES_DIR ${NELVO_SKIN_OUTPUT_DIR}/skins)
set(NELVO_SKIN_STAMP ${NELVO_SKIN_OUTPUT_DIR}/skins.stamp)
