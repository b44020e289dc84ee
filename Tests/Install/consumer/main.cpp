#include <iostream>

#include "Sonmark/ModelDownload/Repo.h"
// A header of one of Platform's folders, which includes headers of its root, compiles from the
// installed tree too.
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

int main() { std::cout << sonmark::Repo(sonmark::Repo::parakeet).folderName() << "\n"; }
