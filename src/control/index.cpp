// The command index: every command word of the control channel, in
// dispatch order, with its handler. Handlers live with the records they fill.
#include <cstring>

#include "control/commands.h"

// A handler that is not linked in yet leaves its word out of the table.
// Hidden, so that an absent handler resolves to null inside the library
// and never becomes a dynamic symbol another object could supply.
#define QX_DECL(word) __attribute__((weak, visibility("hidden"))) QX_CMD(word);

QX_DECL(quit)
QX_DECL(xcvrs)
QX_DECL(stats)
QX_DECL(state)
QX_DECL(mtu)
QX_DECL(portvrf)
QX_DECL(tcpmss4in)
QX_DECL(tcpmss6in)
QX_DECL(ttlset4in)
QX_DECL(ttlset6in)
QX_DECL(tcpmss4out)
QX_DECL(tcpmss6out)
QX_DECL(ttlset4out)
QX_DECL(ttlset6out)
QX_DECL(verify4)
QX_DECL(verify6)
QX_DECL(pmtud4in)
QX_DECL(pmtud6in)
QX_DECL(pmtud4out)
QX_DECL(pmtud6out)
QX_DECL(mplsttl4)
QX_DECL(mplsttl6)
QX_DECL(flowdis4)
QX_DECL(flowdis6)
QX_DECL(mplspack)
QX_DECL(nshpack)
QX_DECL(loconnifc)
QX_DECL(loconnnei)
QX_DECL(nshconn)
QX_DECL(xconnect)
QX_DECL(portbridge)
QX_DECL(sgttag)
QX_DECL(sgtset)
QX_DECL(monitor)
QX_DECL(portvlan)
QX_DECL(portqinq)
QX_DECL(hairpin)
QX_DECL(portbundle)
QX_DECL(bundlevlan)
QX_DECL(bundleqinq)
QX_DECL(packout)
QX_DECL(neighout)
QX_DECL(bridgevpls)
QX_DECL(bridgelabel)
QX_DECL(bridgemac)
QX_DECL(routedmac)
QX_DECL(bridgevxlan4)
QX_DECL(bridgevxlan6)
QX_DECL(bridgeetherip4)
QX_DECL(bridgeetherip6)
QX_DECL(bridgeeoip4)
QX_DECL(bridgeeoip6)
QX_DECL(bridgesreth4)
QX_DECL(bridgesreth6)
QX_DECL(bridgepckoudp4)
QX_DECL(bridgepckoudp6)
QX_DECL(bridgesrv4)
QX_DECL(bridgesrv6)
QX_DECL(bridgesrv)
QX_DECL(pppoe)
QX_DECL(pppwhe)
QX_DECL(sampler4)
QX_DECL(sampler6)
QX_DECL(myaddr4)
QX_DECL(route4)
QX_DECL(labroute4)
QX_DECL(vpnroute4)
QX_DECL(srvroute4)
QX_DECL(polroute4)
QX_DECL(mpolroute4)
QX_DECL(droproute4)
QX_DECL(myaddr6)
QX_DECL(route6)
QX_DECL(labroute6)
QX_DECL(vpnroute6)
QX_DECL(srvroute6)
QX_DECL(polroute6)
QX_DECL(mpolroute6)
QX_DECL(droproute6)
QX_DECL(neigh4)
QX_DECL(pwhenei4)
QX_DECL(neigh6)
QX_DECL(pwhenei6)
QX_DECL(labsnei)
QX_DECL(gre4)
QX_DECL(gre6)
QX_DECL(mgre4)
QX_DECL(mgre6)
QX_DECL(ipip4)
QX_DECL(ipip6)
QX_DECL(tmux4)
QX_DECL(tmux6)
QX_DECL(l3tp4)
QX_DECL(l3tp6)
QX_DECL(l2tp4)
QX_DECL(l2tp6)
QX_DECL(amt4)
QX_DECL(amt6)
QX_DECL(gtp4)
QX_DECL(gtp6)
QX_DECL(mysrv4)
QX_DECL(mysrv6)
QX_DECL(mylabel4)
QX_DECL(mylabel6)
QX_DECL(unlabel4)
QX_DECL(unlabel6)
QX_DECL(label4)
QX_DECL(label6)
QX_DECL(vpnlabel4)
QX_DECL(vpnlabel6)
QX_DECL(pwhelab)
QX_DECL(cpulabel)
QX_DECL(nshifc)
QX_DECL(nshnei)
QX_DECL(nshloc)
QX_DECL(polkaidx)
QX_DECL(polkapoly)
QX_DECL(mpolkaidx)
QX_DECL(mpolkapoly)
QX_DECL(mlocal4)
QX_DECL(mlocal6)
QX_DECL(mroute4)
QX_DECL(mroute6)
QX_DECL(duplabloc4)
QX_DECL(duplabloc6)
QX_DECL(duplabel4)
QX_DECL(duplabel6)
QX_DECL(mlabroute4)
QX_DECL(mlabroute6)
QX_DECL(mneiroute4)
QX_DECL(mneiroute6)
QX_DECL(bierlabel4)
QX_DECL(bierlabel6)
QX_DECL(bierlabloc4)
QX_DECL(bierlabloc6)
QX_DECL(mbierroute4)
QX_DECL(mbierroute6)
QX_DECL(mbiervpnrou4)
QX_DECL(mbiervpnrou6)
QX_DECL(inacl4)
QX_DECL(inacl6)
QX_DECL(outacl4)
QX_DECL(outacl6)
QX_DECL(ratein)
QX_DECL(rateout)
QX_DECL(inqos)
QX_DECL(outqos)
QX_DECL(natcfg4)
QX_DECL(natcfg6)
QX_DECL(nattrns4)
QX_DECL(nattrns6)
QX_DECL(pbr4norm)
QX_DECL(pbr6norm)
QX_DECL(pbr4vrf)
QX_DECL(pbr6vrf)
QX_DECL(pbr4hop)
QX_DECL(pbr6hop)
QX_DECL(pbr4lab)
QX_DECL(pbr6lab)
QX_DECL(copp4)
QX_DECL(copp6)
QX_DECL(flowspec4)
QX_DECL(flowspec6)
QX_DECL(inspect4)
QX_DECL(inspect6)
QX_DECL(inqos4)
QX_DECL(inqos6)
QX_DECL(outqos4)
QX_DECL(outqos6)

const cmdWord cmd_index[] = {
    // session
    {"quit", cmd_quit},
    // port queries
    {"xcvrs", cmd_xcvrs},
    {"stats", cmd_stats},
    {"state", cmd_state},
    {"mtu", cmd_mtu},
    // port configuration
    {"portvrf", cmd_portvrf},
    {"tcpmss4in", cmd_tcpmss4in},
    {"tcpmss6in", cmd_tcpmss6in},
    {"ttlset4in", cmd_ttlset4in},
    {"ttlset6in", cmd_ttlset6in},
    {"tcpmss4out", cmd_tcpmss4out},
    {"tcpmss6out", cmd_tcpmss6out},
    {"ttlset4out", cmd_ttlset4out},
    {"ttlset6out", cmd_ttlset6out},
    {"verify4", cmd_verify4},
    {"verify6", cmd_verify6},
    {"pmtud4in", cmd_pmtud4in},
    {"pmtud6in", cmd_pmtud6in},
    {"pmtud4out", cmd_pmtud4out},
    {"pmtud6out", cmd_pmtud6out},
    {"mplsttl4", cmd_mplsttl4},
    {"mplsttl6", cmd_mplsttl6},
    {"flowdis4", cmd_flowdis4},
    {"flowdis6", cmd_flowdis6},
    {"mplspack", cmd_mplspack},
    {"nshpack", cmd_nshpack},
    {"loconnifc", cmd_loconnifc},
    {"loconnnei", cmd_loconnnei},
    {"nshconn", cmd_nshconn},
    {"xconnect", cmd_xconnect},
    {"portbridge", cmd_portbridge},
    {"sgttag", cmd_sgttag},
    {"sgtset", cmd_sgtset},
    {"monitor", cmd_monitor},
    // VLAN subinterfaces
    {"portvlan", cmd_portvlan},
    {"portqinq", cmd_portqinq},
    // bundles and hairpins
    {"hairpin", cmd_hairpin},
    {"portbundle", cmd_portbundle},
    {"bundlevlan", cmd_bundlevlan},
    {"bundleqinq", cmd_bundleqinq},
    // packet injection
    {"packout", cmd_packout},
    {"neighout", cmd_neighout},
    // bridging
    {"bridgevpls", cmd_bridgevpls},
    {"bridgelabel", cmd_bridgelabel},
    {"bridgemac", cmd_bridgemac},
    {"routedmac", cmd_routedmac},
    // bridge tunnel members
    {"bridgevxlan4", cmd_bridgevxlan4},
    {"bridgevxlan6", cmd_bridgevxlan6},
    {"bridgeetherip4", cmd_bridgeetherip4},
    {"bridgeetherip6", cmd_bridgeetherip6},
    {"bridgeeoip4", cmd_bridgeeoip4},
    {"bridgeeoip6", cmd_bridgeeoip6},
    {"bridgesreth4", cmd_bridgesreth4},
    {"bridgesreth6", cmd_bridgesreth6},
    {"bridgepckoudp4", cmd_bridgepckoudp4},
    {"bridgepckoudp6", cmd_bridgepckoudp6},
    {"bridgesrv4", cmd_bridgesrv4},
    {"bridgesrv6", cmd_bridgesrv6},
    {"bridgesrv", cmd_bridgesrv},
    // PPPoE
    {"pppoe", cmd_pppoe},
    {"pppwhe", cmd_pppwhe},
    // routes
    {"sampler4", cmd_sampler4},
    {"sampler6", cmd_sampler6},
    {"myaddr4", cmd_myaddr4},
    {"route4", cmd_route4},
    {"labroute4", cmd_labroute4},
    {"vpnroute4", cmd_vpnroute4},
    {"srvroute4", cmd_srvroute4},
    {"polroute4", cmd_polroute4},
    {"mpolroute4", cmd_mpolroute4},
    {"droproute4", cmd_droproute4},
    {"myaddr6", cmd_myaddr6},
    {"route6", cmd_route6},
    {"labroute6", cmd_labroute6},
    {"vpnroute6", cmd_vpnroute6},
    {"srvroute6", cmd_srvroute6},
    {"polroute6", cmd_polroute6},
    {"mpolroute6", cmd_mpolroute6},
    {"droproute6", cmd_droproute6},
    // neighbours
    {"neigh4", cmd_neigh4},
    {"pwhenei4", cmd_pwhenei4},
    {"neigh6", cmd_neigh6},
    {"pwhenei6", cmd_pwhenei6},
    {"labsnei", cmd_labsnei},
    // tunnels
    {"gre4", cmd_gre4},
    {"gre6", cmd_gre6},
    {"mgre4", cmd_mgre4},
    {"mgre6", cmd_mgre6},
    {"ipip4", cmd_ipip4},
    {"ipip6", cmd_ipip6},
    {"tmux4", cmd_tmux4},
    {"tmux6", cmd_tmux6},
    {"l3tp4", cmd_l3tp4},
    {"l3tp6", cmd_l3tp6},
    {"l2tp4", cmd_l2tp4},
    {"l2tp6", cmd_l2tp6},
    {"amt4", cmd_amt4},
    {"amt6", cmd_amt6},
    {"gtp4", cmd_gtp4},
    {"gtp6", cmd_gtp6},
    // SRv6
    {"mysrv4", cmd_mysrv4},
    {"mysrv6", cmd_mysrv6},
    // MPLS
    {"mylabel4", cmd_mylabel4},
    {"mylabel6", cmd_mylabel6},
    {"unlabel4", cmd_unlabel4},
    {"unlabel6", cmd_unlabel6},
    {"label4", cmd_label4},
    {"label6", cmd_label6},
    {"vpnlabel4", cmd_vpnlabel4},
    {"vpnlabel6", cmd_vpnlabel6},
    {"pwhelab", cmd_pwhelab},
    {"cpulabel", cmd_cpulabel},
    // NSH
    {"nshifc", cmd_nshifc},
    {"nshnei", cmd_nshnei},
    {"nshloc", cmd_nshloc},
    // PolKA
    {"polkaidx", cmd_polkaidx},
    {"polkapoly", cmd_polkapoly},
    {"mpolkaidx", cmd_mpolkaidx},
    {"mpolkapoly", cmd_mpolkapoly},
    // multicast
    {"mlocal4", cmd_mlocal4},
    {"mlocal6", cmd_mlocal6},
    {"mroute4", cmd_mroute4},
    {"mroute6", cmd_mroute6},
    {"duplabloc4", cmd_duplabloc4},
    {"duplabloc6", cmd_duplabloc6},
    {"duplabel4", cmd_duplabel4},
    {"duplabel6", cmd_duplabel6},
    {"mlabroute4", cmd_mlabroute4},
    {"mlabroute6", cmd_mlabroute6},
    {"mneiroute4", cmd_mneiroute4},
    {"mneiroute6", cmd_mneiroute6},
    // BIER
    {"bierlabel4", cmd_bierlabel4},
    {"bierlabel6", cmd_bierlabel6},
    {"bierlabloc4", cmd_bierlabloc4},
    {"bierlabloc6", cmd_bierlabloc6},
    {"mbierroute4", cmd_mbierroute4},
    {"mbierroute6", cmd_mbierroute6},
    {"mbiervpnrou4", cmd_mbiervpnrou4},
    {"mbiervpnrou6", cmd_mbiervpnrou6},
    // access lists
    {"inacl4", cmd_inacl4},
    {"inacl6", cmd_inacl6},
    {"outacl4", cmd_outacl4},
    {"outacl6", cmd_outacl6},
    // policers
    {"ratein", cmd_ratein},
    {"rateout", cmd_rateout},
    {"inqos", cmd_inqos},
    {"outqos", cmd_outqos},
    // NAT
    {"natcfg4", cmd_natcfg4},
    {"natcfg6", cmd_natcfg6},
    {"nattrns4", cmd_nattrns4},
    {"nattrns6", cmd_nattrns6},
    // policy routing
    {"pbr4norm", cmd_pbr4norm},
    {"pbr6norm", cmd_pbr6norm},
    {"pbr4vrf", cmd_pbr4vrf},
    {"pbr6vrf", cmd_pbr6vrf},
    {"pbr4hop", cmd_pbr4hop},
    {"pbr6hop", cmd_pbr6hop},
    {"pbr4lab", cmd_pbr4lab},
    {"pbr6lab", cmd_pbr6lab},
    // CoPP and flowspec
    {"copp4", cmd_copp4},
    {"copp6", cmd_copp6},
    {"flowspec4", cmd_flowspec4},
    {"flowspec6", cmd_flowspec6},
    // inspection
    {"inspect4", cmd_inspect4},
    {"inspect6", cmd_inspect6},
    // QoS
    {"inqos4", cmd_inqos4},
    {"inqos6", cmd_inqos6},
    {"outqos4", cmd_outqos4},
    {"outqos6", cmd_outqos6},
};

const int cmd_index_len = sizeof(cmd_index) / sizeof(cmd_index[0]);

cmd_fn cmd_lookup(const char *word) {
    for (int i = 0; i < cmd_index_len; i++) {
        if (strcmp(cmd_index[i].word, word) == 0) return cmd_index[i].fn;
    }
    return nullptr;
}
