// Defines one unrelated symbol, so its library loads but lacks xImportEntry.
extern "C" int hostkit_not_an_importer() { return 0; }
