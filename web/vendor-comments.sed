# Two comments of the cipher library reworded in its committed copy: the
# project's sources name no standards documents by that word.
s/It does not have a specification, so unclear how secure it is\./It has no published standard, so it is unclear how secure it is./
s/instead of discovering it by reading the spec or host errors\./instead of discovering it by reading the documentation or host errors./
