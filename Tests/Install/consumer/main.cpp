#include <iostream>

#include "Sonmark/ModelDownload/Repo.h"

int main() { std::cout << sonmark::Repo(sonmark::Repo::parakeet).folderName() << "\n"; }
