# Empties the directory the files program sees as "/", so every run starts
# from the same listing.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
