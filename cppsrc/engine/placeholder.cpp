// Placeholder translation unit until the engine sources land.
namespace veltor_engine_placeholder { int unused = 0; }
